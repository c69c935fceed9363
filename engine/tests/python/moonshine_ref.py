"""Reference moonshine encoder and decoder in float64, written from the formulas.

Arrays use numpy order: hidden states (T, d); a linear weight stored as ggml (in, out) is a numpy
(out, in) matrix; a convolution kernel stored as ggml (K, IC, OC) is numpy (OC, IC, K); the token
embedding is (vocab, d) and is also the output projection. Layer norms have no bias.
"""
import math

import numpy as np


def f64(a):
    return np.asarray(a, dtype=np.float64)


def layer_norm(x, w, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * f64(w)


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def conv1d(x, w, stride):
    """x (IC, L), w (OC, IC, K), no padding → (OC, OL)."""
    k = w.shape[2]
    n = (x.shape[1] - k) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + k] for t in range(n)])  # (OL, IC, K)
    return np.einsum('tck,ock->ot', cols, f64(w))


def rotary(x, positions, heads, factor, theta):
    """Rotates adjacent pairs (2i, 2i+1) of the first r values of every head by p * theta^(-2i/r)."""
    t, d = x.shape
    hd = d // heads
    r = int(math.floor(hd * factor)) // 2 * 2
    out = x.copy()
    for j in range(heads):
        for i in range(r // 2):
            a = np.asarray(positions, dtype=np.float64) * theta ** (-2.0 * i / r)
            c0, c1 = j * hd + 2 * i, j * hd + 2 * i + 1
            x0, x1 = x[:, c0], x[:, c1]
            out[:, c0] = x0 * np.cos(a) - x1 * np.sin(a)
            out[:, c1] = x0 * np.sin(a) + x1 * np.cos(a)
    return out


def attention(q, k, v, heads, causal):
    """q (n, d) over k, v (m, d); with `causal`, query i sees keys 0 … m - n + i."""
    n = q.shape[0]
    m = k.shape[0]
    mask = None
    if causal:
        mask = np.where(np.arange(m)[None, :] <= (m - n + np.arange(n))[:, None], 0.0, -np.inf)
    return masked_attention(q, k, v, heads, mask)


def masked_attention(q, k, v, heads, mask):
    """q (n, d) over k, v (m, d), the additive mask (n, m) added to the scores when given."""
    n, d = q.shape
    h = d // heads
    out = np.zeros((n, d))
    for j in range(heads):
        cols = slice(j * h, (j + 1) * h)
        s = q[:, cols] @ k[:, cols].T / np.sqrt(h)
        if mask is not None:
            s = s + mask
        s = s - s.max(-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(-1, keepdims=True)
        out[:, cols] = p @ v[:, cols]
    return out


def encoder(w, hp, audio):
    """The encoder output (T_enc, d) of raw samples; also the stem's stages."""
    s = hp['strides']
    x = f64(audio)[None, :]
    c1 = np.tanh(conv1d(x, w['enc.conv.0.weight'], s[0]))
    mu, var = c1.mean(), c1.var()
    g = (c1 - mu) / np.sqrt(var + hp.get('gn_eps', 1e-5))
    g = g * f64(w['enc.conv.norm.weight'])[:, None] + f64(w['enc.conv.norm.bias'])[:, None]
    c2 = gelu(conv1d(g, w['enc.conv.1.weight'], s[1]) + f64(w['enc.conv.1.bias'])[:, None])
    c3 = gelu(conv1d(c2, w['enc.conv.2.weight'], s[2]) + f64(w['enc.conv.2.bias'])[:, None])
    x = c3.T
    pos = np.arange(x.shape[0])
    heads = hp['enc_heads']
    for l in range(hp['enc_layers']):
        p = 'enc.blocks.%d.' % l
        a = layer_norm(x, w[p + 'norm_attn.weight'])
        q, k, v = (a @ f64(w[p + 'attn.%s.weight' % m]).T for m in 'qkv')
        q = rotary(q, pos, heads, hp['factor'], hp['theta'])
        k = rotary(k, pos, heads, hp['factor'], hp['theta'])
        x = x + attention(q, k, v, heads, False) @ f64(w[p + 'attn.out.weight']).T
        f = layer_norm(x, w[p + 'norm_ffn.weight']) @ f64(w[p + 'ffn.fc1.weight']).T + f64(w[p + 'ffn.fc1.bias'])
        x = x + gelu(f) @ f64(w[p + 'ffn.fc2.weight']).T + f64(w[p + 'ffn.fc2.bias'])
    return {'conv1': c1, 'groupnorm': g, 'conv3': c3, 'final': layer_norm(x, w['enc.final_norm.weight'])}


def decoder(w, hp, tokens, enc, head='dec.token_embd.weight'):
    """Raw logits (n, vocab) of the tokens at positions 0 … n - 1 over the encoder output (T, d);
    the output projection is the token embedding unless `head` names another (vocab, d) matrix."""
    tokens = np.asarray(tokens, dtype=np.int64)
    enc = f64(enc)
    emb = f64(w['dec.token_embd.weight'])
    x = emb[tokens]
    pos = np.arange(len(tokens))
    heads = hp['dec_heads']
    for l in range(hp['dec_layers']):
        p = 'dec.blocks.%d.' % l
        a = layer_norm(x, w[p + 'norm_self.weight'])
        q, k, v = (a @ f64(w[p + 'self_attn.%s.weight' % m]).T for m in 'qkv')
        q = rotary(q, pos, heads, hp['factor'], hp['theta'])
        k = rotary(k, pos, heads, hp['factor'], hp['theta'])
        x = x + attention(q, k, v, heads, True) @ f64(w[p + 'self_attn.out.weight']).T
        b = layer_norm(x, w[p + 'norm_cross.weight'])
        q = b @ f64(w[p + 'cross_attn.q.weight']).T
        k, v = (enc @ f64(w[p + 'cross_attn.%s.weight' % m]).T for m in 'kv')
        x = x + attention(q, k, v, heads, False) @ f64(w[p + 'cross_attn.out.weight']).T
        c = layer_norm(x, w[p + 'norm_ffn.weight'])
        u = c @ f64(w[p + 'ffn.fc1.weight']).T + f64(w[p + 'ffn.fc1.bias'])
        g = u.shape[1] // 2
        x = x + (u[:, :g] * silu(u[:, g:])) @ f64(w[p + 'ffn.fc2.weight']).T + f64(w[p + 'ffn.fc2.bias'])
    return layer_norm(x, w['dec.final_norm.weight']) @ f64(w[head]).T


def log_softmax(z):
    z = z - z.max(-1, keepdims=True)
    return z - np.log(np.exp(z).sum(-1, keepdims=True))


def causal_conv(x, w, b, stride=2):
    """x (C, L): zeros for the kernel's past in front, then the strided convolution plus bias."""
    k = f64(w).shape[2]
    x = np.concatenate([np.zeros((x.shape[0], k - 1)), x], axis=1)
    return conv1d(x, w, stride) + f64(b)[:, None]


def window_mask(t, left, right):
    """Query i sees key j when 0 <= i - j < left or 0 < j - i < right."""
    back = np.arange(t)[:, None] - np.arange(t)[None, :]
    allowed = ((back >= 0) & (back < left)) | ((back < 0) & (-back < right))
    return np.where(allowed, 0.0, -np.inf)


def stream_encoder(w, hp, audio):
    """The streaming encoder's stages and output (T, d) of samples, a multiple of frame_len."""
    x = f64(audio).reshape(-1, hp['frame_len'])
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    cmvn = (x - mu) / np.sqrt(var + hp['cmvn_eps'])
    comp = np.arcsinh(math.exp(float(f64(w['enc.embedder.comp.log_k']).ravel()[0])) * cmvn)
    lin = silu(comp @ f64(w['enc.embedder.linear.weight']).T)
    x = silu(causal_conv(lin.T, w['enc.embedder.conv1.weight'], w['enc.embedder.conv1.bias']))
    x = causal_conv(x, w['enc.embedder.conv2.weight'], w['enc.embedder.conv2.bias']).T
    heads = hp['enc_heads']
    for l in range(hp['enc_layers']):
        p = 'enc.blocks.%d.' % l
        mask = window_mask(x.shape[0], hp['windows'][2 * l], hp['windows'][2 * l + 1])
        a = layer_norm(x, w[p + 'norm_attn.weight'])
        q, k, v = (a @ f64(w[p + 'attn.%s.weight' % m]).T for m in 'qkv')
        x = x + masked_attention(q, k, v, heads, mask) @ f64(w[p + 'attn.out.weight']).T
        f = layer_norm(x, w[p + 'norm_ffn.weight']) @ f64(w[p + 'ffn.fc1.weight']).T + f64(w[p + 'ffn.fc1.bias'])
        x = x + gelu(f) @ f64(w[p + 'ffn.fc2.weight']).T + f64(w[p + 'ffn.fc2.bias'])
    return {'cmvn': cmvn, 'comp': comp, 'linear': lin, 'final': layer_norm(x, w['enc.final_norm.weight'])}


def adapter(w, enc, first):
    """Encoder rows (T, d) plus the position rows first … first + T - 1, projected when the file has one."""
    x = f64(enc) + f64(w['adapter.pos_emb.weight'])[first:first + enc.shape[0]]
    if 'adapter.proj.weight' in w:
        x = x @ f64(w['adapter.proj.weight']).T
    return x
