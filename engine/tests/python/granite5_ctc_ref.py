"""Reference of the granite_speech5_ctc features and encoder in float64, written from the
formulas: three-point deltas and frame-pair stacking of band-major log-mel features; conformer
blocks (half-step feed-forward, block-local Shaw attention, a convolution module whose depthwise
step may stride by two with its batch norm from the raw statistics, an average-pooled residual on
the halving blocks, half step, closing norm), the CTC self-conditioning after one block and the
CTC head.

Arrays use numpy order under the file's tensor names: a ggml linear weight (in, out) is a numpy
(out, in) matrix; frames are (T, width).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shaw_attention_ref as shaw  # noqa: E402


def f64(a):
    return np.asarray(a, dtype=np.float64)


def linear(x, w, p):
    return f64(x) @ f64(w[p + '.weight']).T + f64(w[p + '.bias'])


def norm(x, w, p):
    return shaw.layer_norm(x, w[p + '.weight'], w[p + '.bias'], 1e-5)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def stacked_features(mel, deltas=True):
    """Band-major (n_mels, T) with T even to (T / 2, 2 * n_mels * (2 if deltas else 1))."""
    x = f64(mel)
    t = x.shape[1]
    frames = [x[:, i] for i in range(t)]
    if deltas:
        d = [(x[:, min(i + 1, t - 1)] - x[:, max(i - 1, 0)]) * 0.5 for i in range(t)]
        frames = [np.concatenate([frames[i], d[i]]) for i in range(t)]
    return np.stack([np.concatenate([frames[2 * i], frames[2 * i + 1]]) for i in range(t // 2)])


def half_step(x, w, b, n):
    y = norm(x, w, b + 'norm_ff%d' % n)
    return x + 0.5 * linear(silu(linear(y, w, b + 'ff%d.linear1' % n)), w, b + 'ff%d.linear2' % n)


def conv_module(x, w, b, kernel, stride):
    y = linear(norm(x, w, b + 'norm_conv'), w, b + 'conv.pointwise1')
    cw = y.shape[1] // 2
    y = y[:, :cw] * sigmoid(y[:, cw:])
    dw = f64(w[b + 'conv.depthwise.weight'])[:, 0, :]  # (CW, K)
    pad = (kernel - 1) // 2
    t = y.shape[0]
    yp = np.concatenate([np.zeros((pad, cw)), y, np.zeros((pad, cw))])
    out_t = (t + 2 * pad - kernel) // stride + 1
    z = np.zeros((out_t, cw))
    for o in range(out_t):
        for k in range(kernel):
            z[o] += yp[o * stride + k] * dw[:, k]
    g, beta = f64(w[b + 'conv.bn.weight']), f64(w[b + 'conv.bn.bias'])
    mu, var = f64(w[b + 'conv.bn.running_mean']), f64(w[b + 'conv.bn.running_var'])
    z = silu((z - mu) / np.sqrt(var + 1e-5) * g + beta)
    return linear(z, w, b + 'conv.pointwise2')


def encoder_block(x, w, b, hp, halve):
    t = x.shape[0]
    c = hp['context_size']
    nb = -(-t // c)
    mask = np.zeros((nb, c, c))
    valid = t - c * (nb - 1)
    mask[nb - 1][:, valid:] = -1e30
    x = half_step(x, w, b, 1)
    attn = {'norm_w': w[b + 'norm_attn.weight'], 'norm_b': w[b + 'norm_attn.bias'], 'q': w[b + 'attn.q.weight'],
            'kv': w[b + 'attn.kv.weight'], 'rel': w[b + 'attn.rel_pos_emb.weight'],
            'out': w[b + 'attn.out.weight'], 'out_b': w[b + 'attn.out.bias']}
    x = x + shaw.block_attention(x[None], attn, hp['n_heads'], hp['head_dim'], c, nb, hp['max_pos_emb'], mask)[0]
    y = conv_module(x, w, b, hp['kernel'], 2 if halve else 1)
    if halve:
        pairs = t // 2
        x = 0.5 * (x[0:2 * pairs:2] + x[1:2 * pairs:2]) + y[:pairs]
    else:
        x = x + y
    x = half_step(x, w, b, 2)
    return norm(x, w, b + 'norm_out')


def encode(rows, w, hp):
    """Stacked rows (T, input_dim) to (encoder output (T_enc, D), logits (T_enc, V))."""
    x = linear(rows, w, 'enc.input_linear')
    for k in range(hp['n_layers']):
        x = encoder_block(x, w, 'enc.blocks.%d.' % k, hp, k in list(hp['subsample']))
        if k + 1 == hp['self_cond']:
            x = x + linear(softmax(linear(x, w, 'enc.ctc_proj')), w, 'enc.ctc_bypass')
    return x, linear(x, w, 'enc.ctc_proj')
