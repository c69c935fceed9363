"""Reference of the sensevoice encoder in float64, written from the formulas: the rows of the
prefix table for the language, event, emotion and normalisation positions before the stacked
features, all times sqrt(d_model) plus the position table (positions from 1), the first SAN-M
layer (no residual around its attention), the main stack, its LayerNorm, the second stack and its
LayerNorm (SAN-M pieces from sanm_ref), then the CTC head and a log-softmax over the vocabulary.

A batch of utterances of unequal lengths is padded: keys at or beyond an utterance's row count are
masked out of attention (-1e30 added to the scores) and its padded rows are zeroed before each FSMN
memory. Weights are passed under their file names in numpy order (a ggml linear weight (in, out)
is a numpy (out, in) matrix).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sanm_ref as sanm  # noqa: E402
from funasr_nano_ref import sanm_layer  # noqa: E402


def f64(a):
    return np.asarray(a, dtype=np.float64)


def encode(features, w, hp, lid, itn, rows=None):
    """features (B, T, d_input); rows: each utterance's R (T + 4) when masking. (B, T + 4, V)."""
    features = f64(features)
    b, t, din = features.shape
    table = f64(w['enc.embed.weight'])  # (16, d_input)
    prefix = np.stack([table[lid], table[1], table[2], table[itn]])
    x = np.concatenate([np.broadcast_to(prefix, (b, 4, din)), features], axis=1)
    r = t + 4
    x = x * math.sqrt(hp['d_model']) + sanm.sinusoidal_positions(din, r)[None]
    mask = fsmn_mask = None
    if rows is not None:
        valid = np.arange(r)[None, :] < np.asarray(rows)[:, None]  # (B, R)
        mask = np.where(valid, 0.0, -1e30)[:, None, None, :]
        fsmn_mask = valid[:, :, None].astype(np.float64)
    heads = hp['n_heads']
    x = sanm.encoder_layer_first(x, sanm_layer(w, 'enc.encoders0.0'), heads, mask, fsmn_mask)
    for i in range(hp['n_blocks'] - 1):
        x = sanm.encoder_layer(x, sanm_layer(w, 'enc.encoders.%d' % i), heads, mask, fsmn_mask)
    x = sanm.layer_norm(x, w['enc.after_norm.weight'], w['enc.after_norm.bias'])
    for i in range(hp['tp_blocks']):
        x = sanm.encoder_layer(x, sanm_layer(w, 'enc.tp_encoders.%d' % i), heads, mask, fsmn_mask)
    x = sanm.layer_norm(x, w['enc.tp_norm.weight'], w['enc.tp_norm.bias'])
    logits = x @ f64(w['ctc.head.weight']).T + f64(w['ctc.head.bias'])
    top = logits.max(-1, keepdims=True)
    return logits - top - np.log(np.exp(logits - top).sum(-1, keepdims=True))
