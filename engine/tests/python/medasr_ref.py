"""Reference medasr encoder and greedy CTC decoding in float64, written from the formulas.

Arrays use numpy order, the reverse of ggml's: weights are indexed by their file names, a ggml
[in, out] matrix is a numpy (out, in) array, a ggml [K, C_in, C_out] kernel a numpy
(C_out, C_in, K) array. Features are (T, n_mels) frame-major rows of one utterance.
"""
import numpy as np


def f64(a):
    return np.asarray(a, dtype=np.float64)


def layer_norm(x, w, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * f64(w)


def silu(x):
    return x / (1.0 + np.exp(-x))


def relu(x):
    return np.maximum(x, 0.0)


def conv1d_valid(x, w, b, stride):
    """x (C_in, L), w (C_out, C_in, K): no padding, one output per whole window."""
    k = w.shape[2]
    n_out = (x.shape[1] - k) // stride + 1
    out = np.zeros((w.shape[0], n_out))
    for j in range(n_out):
        out[:, j] = np.einsum('oik,ik->o', f64(w), x[:, j * stride:j * stride + k])
    return out + f64(b)[:, None]


def rope_neox(x, theta):
    """x (T, H, d): dimension i turns with i + d/2 by position * theta^(-2i/d)."""
    t, _, d = x.shape
    half = d // 2
    inv = theta ** (-2.0 * np.arange(half) / d)
    ang = np.arange(t)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def attention(a, w, p, hp):
    t, dm = a.shape
    h = hp['n_heads']
    d = dm // h
    q = (a @ f64(w[p + 'attn_q.weight']).T).reshape(t, h, d)
    k = (a @ f64(w[p + 'attn_k.weight']).T).reshape(t, h, d)
    v = (a @ f64(w[p + 'attn_v.weight']).T).reshape(t, h, d)
    q, k = rope_neox(q, hp['rope_theta']), rope_neox(k, hp['rope_theta'])
    s = np.einsum('qhd,khd->hqk', q, k) / np.sqrt(d)
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    o = np.einsum('hqk,khd->qhd', s, v).reshape(t, dm)
    return o @ f64(w[p + 'attn_o.weight']).T


def conv_module(x, w, p, hp):
    """x (T, D) normalised: pointwise, GLU, depthwise with zero padding, batch norm, SiLU,
    pointwise."""
    t, dm = x.shape
    kk = hp['conv_kernel']
    y = x @ f64(w[p + 'conv_pointwise1.weight'])[:, :, 0].T  # (T, 2D)
    y = y[:, :dm] / (1.0 + np.exp(-y[:, dm:]))
    left = (kk - 1) // 2
    padded = np.concatenate([np.zeros((left, dm)), y, np.zeros((kk - 1 - left, dm))])
    dw = f64(w[p + 'conv_depthwise.weight'])[:, 0, :]  # (D, K)
    z = np.stack([(padded[i:i + kk] * dw.T).sum(0) for i in range(t)])
    mean, var = f64(w[p + 'conv_bn.running_mean']), f64(w[p + 'conv_bn.running_var'])
    z = (z - mean) / np.sqrt(var + 1e-5) * f64(w[p + 'conv_bn.weight']) + f64(w[p + 'conv_bn.bias'])
    return silu(z) @ f64(w[p + 'conv_pointwise2.weight'])[:, :, 0].T


def feed_forward(x, w, p, which, hp):
    """The weighted residual around one feed-forward module: w0 * x + w1 * down(SiLU(up(LN(x))))."""
    n = layer_norm(x, w[p + 'norm_' + which + '.weight'], hp['eps'])
    h = silu(n @ f64(w[p + which + '_up.weight']).T)
    return hp['ff_w0'] * x + hp['ff_w1'] * (h @ f64(w[p + which + '_down.weight']).T)


def encoder(mel, w, hp):
    """mel (T, n_mels) -> dict of the stages; 'logits' (T_enc, V)."""
    out = {}
    h = relu(f64(mel) @ f64(w['enc.subsampling.dense_0.weight']).T + f64(w['enc.subsampling.dense_0.bias']))
    h = relu(conv1d_valid(h.T, w['enc.subsampling.conv_0.weight'], w['enc.subsampling.conv_0.bias'], 2))
    h = relu(conv1d_valid(h, w['enc.subsampling.conv_1.weight'], w['enc.subsampling.conv_1.bias'], 2))
    x = h.T @ f64(w['enc.subsampling.dense_1.weight']).T + f64(w['enc.subsampling.dense_1.bias'])
    out['subsampling'] = x
    eps = hp['eps']
    for l in range(hp['n_layers']):
        p = 'enc.blocks.%d.' % l
        x = feed_forward(x, w, p, 'ff1', hp)
        if l == 0:
            out['post_ff1'] = x
        x = x + attention(layer_norm(x, w[p + 'norm_attn.weight'], eps), w, p, hp)
        if l == 0:
            out['post_attn'] = x
        c = conv_module(layer_norm(x, w[p + 'norm_conv.weight'], eps), w, p, hp)
        x = hp['conv_w0'] * x + hp['conv_w1'] * c
        if l == 0:
            out['post_conv'] = x
        x = feed_forward(x, w, p, 'ff2', hp)
        if l == 0:
            out['post_ff2'] = x
        x = layer_norm(x, w[p + 'norm_post.weight'], eps)
    y = layer_norm(x, w['enc.out_norm.weight'], eps)
    out['out_norm'] = y
    out['logits'] = y @ f64(w['ctc.proj.weight'])[:, :, 0].T + f64(w['ctc.proj.bias'])
    return out


def fold_batch_norm(gamma, beta, mean, var):
    scale = f64(gamma) / np.sqrt(f64(var) + 1e-5)
    return scale, f64(beta) - f64(mean) * scale
