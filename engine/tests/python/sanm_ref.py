"""Reference of the SAN-M encoder layer in float64, written from the formulas: pre-norm LayerNorms
of epsilon 1e-12, a fused query/key/value projection, an FSMN memory on the values (a depthwise
cross-correlation over time with (K - 1) / 2 zero frames on each side, plus the values), multi-head
attention softmax(scale * (q . k + mask)), the output projection plus the memory, and a ReLU
feed-forward; and the sinusoidal position table with positions counted from 1.

Arrays use numpy order: hidden states (B, T, d); a ggml linear weight (in, out) is a numpy
(out, in) matrix; an FSMN kernel of ggml shape (K, 1, A) is numpy (A, 1, K). An attention mask is
(B, 1, T_query, T_key), an FSMN mask (B, T, 1).
"""
import math

import numpy as np


def f64(a):
    return None if a is None else np.asarray(a, dtype=np.float64)


def layer_norm(x, w, b=None, eps=1e-12):
    x = f64(x)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * f64(w)
    return y if b is None else y + f64(b)


def linear(x, w, b):
    return f64(x) @ f64(w).T + f64(b)


def fsmn_memory(v, kernel, mask=None):
    """v (B, T, A); kernel (A, 1, K) or (A, K)."""
    v = f64(v)
    kernel = f64(kernel).reshape(v.shape[2], -1)
    k = kernel.shape[1]
    p = (k - 1) // 2
    m = v if mask is None else v * f64(mask)
    b, t, a = m.shape
    padded = np.zeros((b, t + 2 * p, a))
    padded[:, p:p + t] = m
    out = np.zeros_like(m)
    for j in range(k):
        out += padded[:, j:j + t] * kernel[:, j][None, None, :]
    return out + v


def self_attention(x, w, heads, mask=None, fsmn_mask=None):
    """x (B, T, d_in); w holds 'qkv.w', 'qkv.b', 'out.w', 'out.b', 'fsmn'. (B, T, A)."""
    qkv = linear(x, w['qkv.w'], w['qkv.b'])
    a = qkv.shape[-1] // 3
    q, k, v = qkv[..., :a], qkv[..., a:2 * a], qkv[..., 2 * a:]
    memory = fsmn_memory(v, w['fsmn'], fsmn_mask)
    b, t, _ = q.shape
    dh = a // heads
    scale = 1.0 / math.sqrt(dh)
    out = np.zeros((b, t, a))
    for n in range(b):
        for h in range(heads):
            cols = slice(h * dh, (h + 1) * dh)
            s = q[n, :, cols] @ k[n, :, cols].T
            if mask is not None:
                s = s + f64(mask)[n, 0]
            s = s * scale
            s = np.exp(s - s.max(-1, keepdims=True))
            s /= s.sum(-1, keepdims=True)
            out[n, :, cols] = s @ v[n, :, cols]
    return linear(out, w['out.w'], w['out.b']) + memory


def feed_forward(x, w):
    return linear(np.maximum(linear(x, w['ff1.w'], w['ff1.b']), 0.0), w['ff2.w'], w['ff2.b'])


def encoder_layer(x, w, heads, mask=None, fsmn_mask=None):
    x = f64(x)
    y = x + self_attention(layer_norm(x, w['norm1.w'], w.get('norm1.b')), w, heads, mask, fsmn_mask)
    return y + feed_forward(layer_norm(y, w['norm2.w'], w.get('norm2.b')), w)


def encoder_layer_first(x, w, heads, mask=None, fsmn_mask=None):
    y = self_attention(layer_norm(x, w['norm1.w'], w.get('norm1.b')), w, heads, mask, fsmn_mask)
    return y + feed_forward(layer_norm(y, w['norm2.w'], w.get('norm2.b')), w)


def sinusoidal_positions(d, n):
    """(n, d): row i is position i + 1; an odd width leaves its last column 0."""
    out = np.zeros((max(n, 0), max(d, 0)))
    if d < 4 or n <= 0:
        return out
    h = d // 2
    inv = np.exp(-math.log(10000.0) / (h - 1) * np.arange(h))
    angles = np.arange(1, n + 1)[:, None] * inv[None, :]
    out[:, :h] = np.sin(angles)
    out[:, h:2 * h] = np.cos(angles)
    return out
