"""Reference of the voxtral audio encoder and projector in float64, written from the formulas: two
kernel-3 convolutions over time (stride 1, then 2, padding 1) each with its bias and the exact GELU,
the learned position table, bidirectional pre-norm transformer blocks whose key projection has no
bias (the block of qwen3_asr_ref with a zero key bias), the final layer norm, then `s` consecutive
frames laid end to end through linear_1, the exact GELU and linear_2 (no biases). The decoder is
the causal-LM reference (causal_lm_ref) with a head of its own.

Arrays use numpy order under the model file's tensor names: a ggml linear weight (in, out) is a
numpy (out, in) matrix, a ggml kernel (K, IC, OC) is numpy (OC, IC, K), mel features are
(mel rows, frames), frames are (T, D).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causal_lm_ref as lm  # noqa: E402
import qwen3_asr_ref as q3  # noqa: E402


def f64(a):
    return np.asarray(a, dtype=np.float64)


def conv1d(x, w, b, stride):
    """x (C, L); w (O, C, 3); padding 1 on both sides: (O, L')."""
    x, w = f64(x), f64(w)
    c, n = x.shape
    out_len = (n + 2 - 3) // stride + 1
    p = np.zeros((c, n + 2))
    p[:, 1:n + 1] = x
    y = np.zeros((w.shape[0], out_len))
    for k in range(3):
        y += w[:, :, k] @ p[:, k:k + stride * (out_len - 1) + 1:stride]
    return y + f64(b)[:, None]


def block_weights(w, layer):
    """One encoder layer's weights under the names qwen3_asr_ref's block reads."""
    src, dst = 'enc.blocks.%d.' % layer, 'b%d.' % layer
    out = {}
    for key, name in (('norm_attn', 'norm_attn'), ('q', 'attn.q'), ('k', 'attn.k'), ('v', 'attn.v'),
                      ('out', 'attn.out'), ('norm_ffn', 'norm_ffn'), ('fc1', 'ffn.fc1'), ('fc2', 'ffn.fc2')):
        out[dst + key + '.w'] = w[src + name + '.weight']
        bias = w.get(src + name + '.bias')
        out[dst + key + '.b'] = np.zeros(f64(w[src + name + '.weight']).shape[0]) if bias is None else bias
    return out


def encode(mel, w, layers, heads):
    """One window of mel features (M, 2P): the encoder output (P, d)."""
    x = q3.gelu(conv1d(mel, w['enc.conv.0.weight'], w['enc.conv.0.bias'], 1))
    x = q3.gelu(conv1d(x, w['enc.conv.1.weight'], w['enc.conv.1.bias'], 2))
    x = x.T + f64(w['enc.pos_emb.weight'])
    for layer in range(layers):
        x = q3.encoder_block(x, block_weights(w, layer), 'b%d.' % layer, heads)
    return q3.layer_norm(x, w['enc.ln_post.weight'], w['enc.ln_post.bias'])


def project(frames, w, s):
    """Encoder frames (T, d), T a multiple of s: the audio embeddings (T / s, H)."""
    t, d = frames.shape
    x = f64(frames).reshape(t // s, s * d)
    x = q3.gelu(x @ f64(w['proj.linear_1.weight']).T)
    return x @ f64(w['proj.linear_2.weight']).T


def logits(row, inputs, hp):
    """The output head over one output row: 'head' times the normalised row."""
    return f64(inputs['head']) @ lm.rms_norm(row, inputs['norm'], hp['rms_eps'])
