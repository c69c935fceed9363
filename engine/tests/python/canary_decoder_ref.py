"""Reference canary transformer decoder in float64, written from the formulas.

Arrays use numpy order: hidden states (T, d); a linear weight stored as ggml (in, out) is a
numpy (out, in) matrix; the token embedding is (vocab, d) and the position table (positions, d).
The decoder is pre-norm: x += SelfAttn(LN1(x)); x += CrossAttn(LN2(x), enc); x += FFN(LN3(x)).
"""
import numpy as np


def f64(a):
    return np.asarray(a, dtype=np.float64)


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * f64(w) + f64(b)


def linear(x, w, name):
    return x @ f64(w[name + '.weight']).T + f64(w[name + '.bias'])


def attention(q, k, v, heads, causal):
    """q (n, d) over k, v (m, d); with `causal`, query i sees keys 0 … m - n + i."""
    n, d = q.shape
    m = k.shape[0]
    h = d // heads
    out = np.zeros((n, d))
    for j in range(heads):
        cols = slice(j * h, (j + 1) * h)
        s = q[:, cols] @ k[:, cols].T / np.sqrt(h)
        if causal:
            s = s + np.where(np.arange(m)[None, :] <= (m - n + np.arange(n))[:, None], 0.0, -np.inf)
        s = s - s.max(-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(-1, keepdims=True)
        out[:, cols] = p @ v[:, cols]
    return out


def decoder(w, hp, tokens, enc):
    """Logits (n, vocab) of the tokens at positions 0 … n - 1 over the encoder output enc (T, d)."""
    tokens = np.asarray(tokens, dtype=np.int64)
    enc = f64(enc)
    x = f64(w['dec.embed.token.weight'])[tokens] + f64(w['dec.embed.pos_enc'])[np.arange(len(tokens))]
    x = layer_norm(x, w['dec.embed.norm.weight'], w['dec.embed.norm.bias'])
    heads = hp['n_heads']
    for l in range(hp['n_layers']):
        p = 'dec.layer.%d.' % l
        a = layer_norm(x, w[p + 'norm1.weight'], w[p + 'norm1.bias'])
        q, k, v = (linear(a, w, p + 'self_attn.' + s) for s in 'qkv')
        x = x + linear(attention(q, k, v, heads, True), w, p + 'self_attn.o')
        b = layer_norm(x, w[p + 'norm2.weight'], w[p + 'norm2.bias'])
        q = linear(b, w, p + 'cross_attn.q')
        k, v = linear(enc, w, p + 'cross_attn.k'), linear(enc, w, p + 'cross_attn.v')
        x = x + linear(attention(q, k, v, heads, False), w, p + 'cross_attn.o')
        c = layer_norm(x, w[p + 'norm3.weight'], w[p + 'norm3.bias'])
        f = linear(c, w, p + 'ffn.up')
        f = np.maximum(f, 0.0) if hp['activation'] == 'relu' else f / (1.0 + np.exp(-f))
        x = x + linear(f, w, p + 'ffn.down')
    y = layer_norm(x, w['dec.norm.weight'], w['dec.norm.bias'])
    return linear(y, w, 'dec.head')


def log_softmax(z):
    z = z - z.max(-1, keepdims=True)
    return z - np.log(np.exp(z).sum(-1, keepdims=True))
