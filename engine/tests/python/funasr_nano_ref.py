"""Reference of the funasr_nano encoder and adaptor in float64, written from the formulas: the
stacked features times sqrt(d_model) plus the position table, the first SAN-M layer (no residual
around its attention), the main stack, its LayerNorm, the tp stack and its LayerNorm (all SAN-M
pieces from sanm_ref); then the adaptor: linear, ReLU, linear, and pre-norm transformer blocks
(LayerNorm of the file's epsilon, multi-head attention over all frames, ReLU feed-forward). The
decoder is the causal-LM reference (causal_lm_ref).

Weights are passed under their file names in numpy order (a ggml linear weight (in, out) is a
numpy (out, in) matrix).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causal_lm_ref as lm  # noqa: E402,F401  (the decoder, for the callers)
import sanm_ref as sanm  # noqa: E402


def f64(a):
    return np.asarray(a, dtype=np.float64)


def sanm_layer(w, prefix):
    """The weights of one SAN-M layer under the names sanm_ref reads."""
    fields = {'norm1.w': '.norm_attn.weight', 'norm1.b': '.norm_attn.bias', 'qkv.w': '.attn.qkv.weight',
              'qkv.b': '.attn.qkv.bias', 'out.w': '.attn.out.weight', 'out.b': '.attn.out.bias',
              'fsmn': '.attn.fsmn.weight', 'norm2.w': '.norm_ffn.weight', 'norm2.b': '.norm_ffn.bias',
              'ff1.w': '.ffn.fc1.weight', 'ff1.b': '.ffn.fc1.bias', 'ff2.w': '.ffn.fc2.weight',
              'ff2.b': '.ffn.fc2.bias'}
    return {k: w[prefix + v] for k, v in fields.items()}


def encode(features, w, hp):
    """features (T, d_input): (T, d_model)."""
    t, din = features.shape
    x = f64(features) * math.sqrt(hp['d_model']) + sanm.sinusoidal_positions(din, t)
    x = x[None]
    heads = hp['n_heads']
    x = sanm.encoder_layer_first(x, sanm_layer(w, 'enc.encoders0.0'), heads)
    for i in range(hp['n_blocks'] - 1):
        x = sanm.encoder_layer(x, sanm_layer(w, 'enc.encoders.%d' % i), heads)
    x = sanm.layer_norm(x, w['enc.after_norm.weight'], w['enc.after_norm.bias'])
    for i in range(hp['tp_blocks']):
        x = sanm.encoder_layer(x, sanm_layer(w, 'enc.tp_encoders.%d' % i), heads)
    return sanm.layer_norm(x, w['enc.tp_norm.weight'], w['enc.tp_norm.bias'])[0]


def linear(x, w, name):
    return f64(x) @ f64(w[name + '.weight']).T + f64(w[name + '.bias'])


def norm(x, w, name, eps):
    return sanm.layer_norm(x, w[name + '.weight'], w[name + '.bias'], eps)


def adapt(x, w, hp):
    """x (T, encoder_dim): (T, llm_dim)."""
    h = linear(np.maximum(linear(x, w, 'adaptor.linear1'), 0.0), w, 'adaptor.linear2')
    t, width = h.shape
    heads, eps = hp['ad_heads'], hp['ad_eps']
    dh = width // heads
    for i in range(hp['ad_blocks']):
        p = 'adaptor.blocks.%d' % i
        a = norm(h, w, p + '.norm_attn', eps)
        q, k, v = (linear(a, w, p + n) for n in ('.attn.q', '.attn.k', '.attn.v'))
        o = np.zeros((t, width))
        for j in range(heads):
            cols = slice(j * dh, (j + 1) * dh)
            s = q[:, cols] @ k[:, cols].T / math.sqrt(dh)
            s = np.exp(s - s.max(-1, keepdims=True))
            s /= s.sum(-1, keepdims=True)
            o[:, cols] = s @ v[:, cols]
        h = h + linear(o, w, p + '.attn.out')
        f = norm(h, w, p + '.norm_ffn', eps)
        h = h + linear(np.maximum(linear(f, w, p + '.ffn.fc1'), 0.0), w, p + '.ffn.fc2')
    return h
