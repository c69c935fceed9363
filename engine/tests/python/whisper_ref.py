"""Reference whisper encoder and decoder in float64, written from the formulas.

Weights come under their model-file names in numpy order (the reverse of ggml's): a projection
"….weight" is (out, in), a convolution kernel (out_channels, in_channels, taps), the token
embedding (vocab, d) and a position table (positions, d). Hidden states are (time, d).
Encoder: GELU(conv1(mel)), GELU(conv2, stride 2), + positions, pre-norm blocks, final norm.
Decoder: token + position embeddings, pre-norm blocks of causal self-attention, cross-attention
over the encoder output and a feed-forward, final norm, logits through the token embedding.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from canary_decoder_ref import attention, f64, layer_norm, log_softmax  # noqa: E402,F401

_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def linear(x, w, name):
    y = x @ f64(w[name + '.weight']).T
    if name + '.bias' in w:
        y = y + f64(w[name + '.bias'])
    return y


def conv1d(x, kernel, bias, stride):
    """x (time, in) with one zero frame of padding each side, kernel (out, in, 3) -> (time', out)."""
    k = f64(kernel)
    xp = np.pad(x, ((1, 1), (0, 0)))
    n_out = (x.shape[0] + 2 - 3) // stride + 1
    y = np.zeros((n_out, k.shape[0]))
    for t in range(n_out):
        window = xp[t * stride:t * stride + 3]  # (3, in)
        y[t] = np.einsum('oik,ki->o', k, window)
    return y + f64(bias).reshape(-1)


def mha(w, p, x, src, heads, causal):
    q = linear(x, w, p + 'q')
    k = src @ f64(w[p + 'k.weight']).T  # no key bias
    v = linear(src, w, p + 'v')
    return linear(attention(q, k, v, heads, causal), w, p + 'out')


def ffn(w, p, x):
    return linear(gelu(linear(x, w, p + 'fc1')), w, p + 'fc2')


def self_attention(w, p, x, norm, hp, causal):
    h = layer_norm(x, w[norm + '.weight'], w[norm + '.bias'])
    return mha(w, p, h, h, hp['n_heads'], causal)


def encoder(w, hp, mel):
    """mel (frames, n_mels) -> encoder output (frames / 2, d)."""
    x = gelu(conv1d(f64(mel), w['enc.conv.0.weight'], w['enc.conv.0.bias'], 1))
    x = gelu(conv1d(x, w['enc.conv.1.weight'], w['enc.conv.1.bias'], 2))
    x = x + f64(w['enc.pos_emb.weight'])[:x.shape[0]]
    for l in range(hp['enc_layers']):
        p = 'enc.blocks.%d.' % l
        x = x + self_attention(w, p + 'attn.', x, p + 'norm_attn', hp, False)
        x = x + ffn(w, p + 'ffn.', layer_norm(x, w[p + 'norm_ffn.weight'], w[p + 'norm_ffn.bias']))
    return layer_norm(x, w['enc.final_norm.weight'], w['enc.final_norm.bias'])


def decoder(w, hp, tokens, enc):
    """Raw logits (n, vocab) of the tokens at positions 0 … n - 1 over the encoder output (T, d)."""
    tokens = np.asarray(tokens, dtype=np.int64)
    enc = f64(enc)
    emb = f64(w['dec.token_embd.weight'])
    x = emb[tokens] + f64(w['dec.pos_emb.weight'])[np.arange(len(tokens))]
    for l in range(hp['dec_layers']):
        p = 'dec.blocks.%d.' % l
        x = x + self_attention(w, p + 'self_attn.', x, p + 'norm_self', hp, True)
        h = layer_norm(x, w[p + 'norm_cross.weight'], w[p + 'norm_cross.bias'])
        x = x + mha(w, p + 'cross_attn.', h, enc, hp['n_heads'], False)
        x = x + ffn(w, p + 'ffn.', layer_norm(x, w[p + 'norm_ffn.weight'], w[p + 'norm_ffn.bias']))
    y = layer_norm(x, w['dec.final_norm.weight'], w['dec.final_norm.bias'])
    return y @ emb.T
