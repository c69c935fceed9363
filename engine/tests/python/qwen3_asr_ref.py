"""Reference of the qwen3_asr audio encoder in float64, written from the formulas: three stride-2
3x3 convolutions with the exact GELU, the projection of each time step's channel-major features,
sinusoidal positions restarting in every chunk, pre-norm transformer blocks, the final norm and the
two-layer projection. The decoder is the causal-LM reference (causal_lm_ref).

Arrays use numpy order: a ggml linear weight (in, out) is a numpy (out, in) matrix; a ggml kernel
(KW, KH, IC, OC) is numpy (OC, IC, KH, KW); a chunk of mel features is (mel rows, frames).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causal_lm_ref as lm  # noqa: E402,F401  (the decoder, for the callers)


def f64(a):
    return np.asarray(a, dtype=np.float64)


_erf = np.vectorize(math.erf)


def gelu(x):
    x = f64(x)
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def conv2d_s2(x, w, b):
    """x (C, H, W); w (O, C, 3, 3); stride 2, padding 1 in both directions."""
    x, w = f64(x), f64(w)
    c, h, wd = x.shape
    oh, ow = (h - 1) // 2 + 1, (wd - 1) // 2 + 1
    p = np.zeros((c, h + 2, wd + 2))
    p[:, 1:h + 1, 1:wd + 1] = x
    out = np.zeros((w.shape[0], oh, ow))
    for i in range(3):
        for j in range(3):
            patch = p[:, i:i + 2 * oh:2, j:j + 2 * ow:2]  # (C, oh, ow)
            out += np.einsum('oc,chw->ohw', w[:, :, i, j], patch)
    return out + f64(b)[:, None, None]


def subsample(chunk, w):
    """One chunk (M, 2w) of mel features: (tokens, D)."""
    x = f64(chunk)[None]
    for c in range(3):
        x = gelu(conv2d_s2(x, w['conv%d.w' % c], w['conv%d.b' % c]))
    ch, mq, t = x.shape
    feats = x.transpose(2, 0, 1).reshape(t, ch * mq)  # channel-major, frequency fastest
    return feats @ f64(w['conv_out']).T


def sinusoids(dim, positions, base=10000.0):
    half = dim // 2
    inc = math.log(base) / (half - 1)
    scaled = np.arange(positions)[:, None] * np.exp(-inc * np.arange(half))[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1)


def layer_norm(x, w, b, eps=1e-5):
    x = f64(x)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * f64(w) + f64(b)


def linear(x, w, b):
    return f64(x) @ f64(w).T + f64(b)


def encoder_block(x, w, p, heads):
    """x (T, D); every token attends to every other."""
    t, d = x.shape
    he = d // heads
    h = layer_norm(x, w[p + 'norm_attn.w'], w[p + 'norm_attn.b'])
    q = linear(h, w[p + 'q.w'], w[p + 'q.b']).reshape(t, heads, he)
    k = linear(h, w[p + 'k.w'], w[p + 'k.b']).reshape(t, heads, he)
    v = linear(h, w[p + 'v.w'], w[p + 'v.b']).reshape(t, heads, he)
    out = np.zeros((t, heads, he))
    for j in range(heads):
        s = q[:, j] @ k[:, j].T / math.sqrt(he)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, j] = s @ v[:, j]
    x = x + linear(out.reshape(t, d), w[p + 'out.w'], w[p + 'out.b'])
    h = layer_norm(x, w[p + 'norm_ffn.w'], w[p + 'norm_ffn.b'])
    return x + linear(gelu(linear(h, w[p + 'fc1.w'], w[p + 'fc1.b'])), w[p + 'fc2.w'], w[p + 'fc2.b'])


def encode(subsampled, n_audio, w, layers, heads):
    """subsampled (chunks, Tc, D): positions added per chunk, the first n_audio tokens through the
    blocks, ln_post, proj1, GELU, proj2: (n_audio, O)."""
    c, tc, d = subsampled.shape
    x = (f64(subsampled) + sinusoids(d, tc)[None]).reshape(c * tc, d)[:n_audio]
    for layer in range(layers):
        x = encoder_block(x, w, 'b%d.' % layer, heads)
    x = layer_norm(x, w['ln_post.w'], w['ln_post.b'])
    return linear(gelu(linear(x, w['proj1.w'], w['proj1.b'])), w['proj2.w'], w['proj2.b'])
