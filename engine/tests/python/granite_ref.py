"""Reference of the granite_speech encoder and projector in float64, written from the formulas:
conformer blocks (half-step feed-forward, block-local Shaw attention, a convolution module with
its batch norm from the raw statistics, half step, closing norm) with the mid-stack CTC
self-conditioning and the captured block outputs; the windowed Q-Former (post-norm self-attention,
cross-attention over the window's frames, GELU feed-forward). The decoder is the causal-LM
reference (causal_lm_ref), the block attention shaw_attention_ref.

Arrays use numpy order under the file's tensor names: a ggml linear weight (in, out) is a numpy
(out, in) matrix; frames are (T, width).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causal_lm_ref as lm  # noqa: E402,F401  (the decoder, for the callers)
import shaw_attention_ref as shaw  # noqa: E402

_erf = np.vectorize(math.erf)


def f64(a):
    return np.asarray(a, dtype=np.float64)


def layer_norm(x, w, b, eps=1e-5):
    return shaw.layer_norm(x, w, b, eps)


def linear(x, w, p):
    return f64(x) @ f64(w[p + '.weight']).T + f64(w[p + '.bias'])


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def norm(x, w, p, eps=1e-5):
    return layer_norm(x, w[p + '.weight'], w[p + '.bias'], eps)


def half_step(x, w, b, n):
    y = norm(x, w, b + 'norm_ff%d' % n)
    y = linear(silu(linear(y, w, b + 'ff%d.up' % n)), w, b + 'ff%d.down' % n)
    return x + 0.5 * y


def conv_module(x, w, b, kernel):
    y = norm(x, w, b + 'norm_conv')
    pw1 = f64(w[b + 'conv.pointwise1.weight'])[:, :, 0]  # (2CW, H)
    y = y @ pw1.T + f64(w[b + 'conv.pointwise1.bias'])
    cw = y.shape[1] // 2
    y = y[:, :cw] * sigmoid(y[:, cw:])
    dw = f64(w[b + 'conv.depthwise.weight'])[:, 0, :]  # (CW, K)
    pad = (kernel - 1) // 2
    t = y.shape[0]
    yp = np.concatenate([np.zeros((pad, cw)), y, np.zeros((pad, cw))])
    z = np.zeros((t, cw))
    for k in range(kernel):
        z += yp[k:k + t] * dw[:, k]
    g, beta = f64(w[b + 'conv.bn.weight']), f64(w[b + 'conv.bn.bias'])
    mu, var = f64(w[b + 'conv.bn.running_mean']), f64(w[b + 'conv.bn.running_var'])
    z = (z - mu) / np.sqrt(var + 1e-5) * g + beta
    z = silu(z)
    pw2 = f64(w[b + 'conv.pointwise2.weight'])[:, :, 0]  # (H, CW)
    return z @ pw2.T + f64(w[b + 'conv.pointwise2.bias'])


def block_masks(t, c):
    nb = -(-t // c)
    valid = t - c * (nb - 1)
    m = np.zeros((nb, c, c))
    m[nb - 1][:, valid:] = -np.inf
    return m, nb


def encoder_block(x, w, b, hp):
    t = x.shape[0]
    c = hp['context_size']
    mask, nb = block_masks(t, c)
    x = half_step(x, w, b, 1)
    attn = {'norm_w': w[b + 'norm_attn.weight'], 'norm_b': w[b + 'norm_attn.bias'], 'q': w[b + 'attn.q.weight'],
            'kv': w[b + 'attn.kv.weight'], 'rel': w[b + 'attn.rel_pos_emb.weight'],
            'out': w[b + 'attn.out.weight'], 'out_b': w[b + 'attn.out.bias']}
    x = x + shaw.block_attention(x[None], attn, hp['n_heads'], hp['head_dim'], c, nb, hp['max_pos_emb'], mask)[0]
    x = x + conv_module(x, w, b, hp['conv_kernel'])
    x = half_step(x, w, b, 2)
    return norm(x, w, b + 'norm_post')


def encode(mel, w, hp):
    """Stacked frames (T, input_dim) to the encoder output (T, H * (1 + captures))."""
    x = linear(mel, w, 'enc.input_linear')
    n = hp['n_layers']
    captured = []
    for k in range(1, n + 1):
        x = encoder_block(x, w, 'enc.blocks.%d.' % (k - 1), hp)
        captured += [x] * list(hp['cat']).count(k)
        if k == n // 2:
            p = softmax(linear(x, w, 'enc.ctc_proj'))
            x = x + linear(p, w, 'enc.ctc_bypass')
    return np.concatenate(captured + [x], axis=1)


def stack(mel):
    """Mel-major features (n_mels, frames): frame pairs side by side, (frames // 2, 2 n_mels)."""
    m = f64(mel)
    pairs = m.shape[1] // 2
    frames = m[:, :2 * pairs].T
    return frames.reshape(pairs, 2 * m.shape[0])


def attention(q, k, v, heads):
    n_q, width = q.shape
    hd = width // heads
    out = np.zeros((n_q, width))
    for h in range(heads):
        cols = slice(h * hd, (h + 1) * hd)
        p = softmax(q[:, cols] @ k[:, cols].T / math.sqrt(hd))
        out[:, cols] = p @ v[:, cols]
    return out


def project(frames, w, hp):
    """Encoder output (Te, E) to the audio embeddings (windows * q, D)."""
    win, q, heads, eps = hp['window'], hp['queries'], hp['prj_heads'], hp['prj_eps']
    te, e = frames.shape
    nw = -(-te // win)
    r_all = np.concatenate([f64(frames), np.zeros((nw * win - te, e))])
    queries = layer_norm(f64(w['proj.query'])[0], w['proj.qformer.final_norm.weight'],
                         w['proj.qformer.final_norm.bias'], eps)
    queries = np.tile(queries, (q // queries.shape[0], 1))
    rows = []
    for n in range(nw):
        r = r_all[n * win:(n + 1) * win]
        h = queries
        for layer in range(hp['prj_layers']):
            b = 'proj.qformer.blocks.%d.' % layer
            a = attention(linear(h, w, b + 'self_attn.q'), linear(h, w, b + 'self_attn.k'),
                          linear(h, w, b + 'self_attn.v'), heads)
            h = norm(h + linear(a, w, b + 'self_attn.out'), w, b + 'norm_self_attn', eps)
            c = attention(linear(h, w, b + 'cross_attn.q'), linear(r, w, b + 'cross_attn.k'),
                          linear(r, w, b + 'cross_attn.v'), heads)
            h = norm(h + linear(c, w, b + 'cross_attn.out'), w, b + 'norm_cross_attn', eps)
            f = linear(gelu(linear(h, w, b + 'ffn.up')), w, b + 'ffn.down')
            h = norm(h + f, w, b + 'norm_ffn', eps)
        rows.append(h)
    h = np.concatenate(rows)
    return linear(h, w, 'proj.linear'), h
