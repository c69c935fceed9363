"""Reference of the moss audio encoder and adaptor in float64, written from the formulas: two
kernel-3 convolutions over time (stride 1, then 2, padding 1) each with the exact GELU, the learned
position table, pre-norm transformer blocks whose key projection has no bias, the final norm; the
adaptor lays `merge` consecutive frames end to end, then fc1, SiLU, fc2 and a layer norm. The
decoder is the causal-LM reference (causal_lm_ref).

Arrays use numpy order: a ggml linear weight (in, out) is a numpy (out, in) matrix; a ggml kernel
(K, IC, OC) is numpy (OC, IC, K); mel features are (mel rows, frames); frames are (T, D).
Weights are looked up under the model file's tensor names.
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


def silu(x):
    x = f64(x)
    return x / (1.0 + np.exp(-x))


def conv1d(x, w, b, stride):
    """x (C, L); w (O, C, 3); padding 1: (O, L')."""
    x, w = f64(x), f64(w)
    c, n = x.shape
    out_len = (n + 2 - 3) // stride + 1
    p = np.zeros((c, n + 2))
    p[:, 1:n + 1] = x
    out = np.zeros((w.shape[0], out_len))
    for k in range(3):
        out += w[:, :, k] @ p[:, k:k + stride * (out_len - 1) + 1:stride]
    return out + f64(b)[:, None]


def layer_norm(x, w, b, eps=1e-5):
    x = f64(x)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * f64(w) + f64(b)


def linear(x, w, b=None):
    y = f64(x) @ f64(w).T
    return y if b is None else y + f64(b)


def encoder_block(x, w, p, heads):
    """x (T, D); every frame attends to every frame."""
    t, d = x.shape
    he = d // heads
    h = layer_norm(x, w[p + 'norm_attn.weight'], w[p + 'norm_attn.bias'])
    q = linear(h, w[p + 'attn.q.weight'], w[p + 'attn.q.bias']).reshape(t, heads, he)
    k = linear(h, w[p + 'attn.k.weight']).reshape(t, heads, he)
    v = linear(h, w[p + 'attn.v.weight'], w[p + 'attn.v.bias']).reshape(t, heads, he)
    out = np.zeros((t, heads, he))
    for j in range(heads):
        s = q[:, j] @ k[:, j].T / math.sqrt(he)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, j] = s @ v[:, j]
    x = x + linear(out.reshape(t, d), w[p + 'attn.out.weight'], w[p + 'attn.out.bias'])
    h = layer_norm(x, w[p + 'norm_ffn.weight'], w[p + 'norm_ffn.bias'])
    h = gelu(linear(h, w[p + 'ffn.fc1.weight'], w[p + 'ffn.fc1.bias']))
    return x + linear(h, w[p + 'ffn.fc2.weight'], w[p + 'ffn.fc2.bias'])


def encode(mel, w, layers, heads):
    """One chunk of features (mels, frames): (frames / 2, D)."""
    x = gelu(conv1d(mel, w['enc.conv.0.weight'], w['enc.conv.0.bias'], 1))
    x = gelu(conv1d(x, w['enc.conv.1.weight'], w['enc.conv.1.bias'], 2)).T
    x = x + f64(w['enc.pos_emb.weight'])[:x.shape[0]]
    for layer in range(layers):
        x = encoder_block(x, w, 'enc.blocks.%d.' % layer, heads)
    return layer_norm(x, w['enc.final_norm.weight'], w['enc.final_norm.bias'])


def adaptor(frames, w, merge, eps):
    """Kept frames (K, D): (K / merge, H)."""
    k, d = frames.shape
    x = f64(frames).reshape(k // merge, merge * d)
    x = silu(linear(x, w['adaptor.fc1.weight'], w['adaptor.fc1.bias']))
    x = linear(x, w['adaptor.fc2.weight'], w['adaptor.fc2.bias'])
    return layer_norm(x, w['adaptor.norm_out.weight'], w['adaptor.norm_out.bias'], eps)
