"""Reference gigaam pieces in float64, written from the formulas: the log-mel front end, the
rotary conformer encoder (also over windows of long input), and the greedy transducer decoder.

Weights come under their model-file names in numpy order (the reverse of ggml's), e.g.
"enc.blocks.0.attn.linear_q.weight" (D_out, D_in). Features are (n_mels, frames).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conformer_ref as cr  # noqa: E402

ROTARY_BASE = 5000.0


def power_frames(x, window, n_fft, hop):
    """|rfft|^2 of every frame: no padding, frame t starts at sample t*hop, the window at the
    start of an n_fft frame whose remaining values are zero."""
    x = np.asarray(x, dtype=np.float64)
    window = np.asarray(window, dtype=np.float64)
    win = len(window)
    n = (len(x) - win) // hop + 1
    frames = np.zeros((n, n_fft))
    for t in range(n):
        frames[t, :win] = x[t * hop:t * hop + win] * window
    return np.abs(np.fft.rfft(frames, axis=-1)) ** 2


def log_mel(x, window, filterbank, n_fft, hop):
    """(n_mels, frames): ln of the mel energies clamped to [1e-9, 1e9]."""
    mel = np.asarray(filterbank, dtype=np.float64) @ power_frames(x, window, n_fft, hop).T
    return np.log(np.clip(mel, 1e-9, 1e9))


def rotate(x, n_heads, base=ROTARY_BASE):
    """x (T, D): every head's dimension pairs (i, i + dh/2) turned by t * base^(-2i/dh)."""
    t, d = x.shape
    dh = d // n_heads
    half = dh // 2
    h = x.reshape(t, n_heads, dh)
    theta = np.arange(t)[:, None] * base ** (-2.0 * np.arange(half) / dh)[None, :]  # (T, half)
    c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    a, b = h[..., :half], h[..., half:2 * half]
    out = h.copy()
    out[..., :half] = a * c - b * s
    out[..., half:2 * half] = a * s + b * c
    return out.reshape(t, d)


def attention(a, w, pre, n_heads):
    """Queries and keys from the rotated input, values from the plain one. a (T, D)."""
    t, d = a.shape
    dh = d // n_heads
    r = rotate(a, n_heads)
    q = cr.linear(r, w[pre + 'attn.linear_q.weight'], w[pre + 'attn.linear_q.bias']).reshape(t, n_heads, dh)
    k = cr.linear(r, w[pre + 'attn.linear_k.weight'], w[pre + 'attn.linear_k.bias']).reshape(t, n_heads, dh)
    v = cr.linear(a, w[pre + 'attn.linear_v.weight'], w[pre + 'attn.linear_v.bias']).reshape(t, n_heads, dh)
    probs = cr.softmax(np.einsum('ihd,jhd->hij', q, k) / np.sqrt(dh))
    out = np.einsum('hij,jhd->ihd', probs, v).reshape(t, d)
    return cr.linear(out, w[pre + 'attn.linear_out.weight'], w[pre + 'attn.linear_out.bias'])


def encoder(mel, w, n_layers, n_heads, conv_kernel, subs_kernel):
    """One utterance's features (n_mels, F) -> (T, D)."""
    pad = (subs_kernel - 1) // 2
    x = cr.f64(mel)[None]  # (1, n_mels, F)
    for conv in ('conv.0', 'conv.2'):
        x = cr.conv1d(x, w['enc.pre_encode.%s.weight' % conv], stride=2, pad=pad)
        x = np.maximum(x + cr.f64(w['enc.pre_encode.%s.bias' % conv])[None, :, None], 0.0)
    x = x[0].T  # (T, D)
    for i in range(n_layers):
        pre = 'enc.blocks.%d.' % i

        def g(name):
            return w[pre + name]

        x = cr.ff_half_step(x, g('norm_ff1.weight'), g('norm_ff1.bias'), g('ff1.linear1.weight'),
                            g('ff1.linear1.bias'), g('ff1.linear2.weight'), g('ff1.linear2.bias'))
        x = x + attention(cr.layer_norm(x, g('norm_attn.weight'), g('norm_attn.bias')), w, pre, n_heads)
        p = {'pw1_w': g('conv.pointwise1.weight'), 'pw1_b': g('conv.pointwise1.bias'),
             'dw_w': g('conv.depthwise.weight'), 'dw_b': g('conv.depthwise.bias'),
             'ln_w': g('conv.ln.weight'), 'ln_b': g('conv.ln.bias'),
             'pw2_w': g('conv.pointwise2.weight'), 'pw2_b': g('conv.pointwise2.bias')}
        c = cr.layer_norm(x, g('norm_conv.weight'), g('norm_conv.bias'))
        x = x + cr.conv_module(c[None], p, conv_kernel, layer_norm_conv=True)[0]
        x = cr.ff_half_step(x, g('norm_ff2.weight'), g('norm_ff2.bias'), g('ff2.linear1.weight'),
                            g('ff2.linear1.bias'), g('ff2.linear2.weight'), g('ff2.linear2.bias'))
        x = cr.layer_norm(x, g('norm_out.weight'), g('norm_out.bias'))
    return x


def window_plan(t):
    """Window cores [b_k, b_k+1) for T encoder frames: one pass up to 625 frames, otherwise
    ceil(T / 525) windows of near-equal cores."""
    if t <= 625:
        return [0, t]
    n = -(-t // 525)
    return [k * t // n for k in range(n + 1)]


def windowed_encoder(mel, w, n_layers, n_heads, conv_kernel, subs_kernel):
    """Long input: each window's extent (its core and 50 frames of context on each side) encoded on
    its own, the cores kept. mel (n_mels, F) -> (T, D)."""
    mel = cr.f64(mel)
    f = mel.shape[1]
    t = (f - 1) // 4 + 1
    bounds = window_plan(t)
    rows = []
    for k in range(len(bounds) - 1):
        lo, hi = max(bounds[k] - 50, 0), min(bounds[k + 1] + 50, t)
        part = mel[:, 4 * lo:4 * hi]
        out = encoder(part, w, n_layers, n_heads, conv_kernel, subs_kernel)
        rows.append(out[bounds[k] - lo:bounds[k + 1] - lo])
    return np.concatenate(rows, axis=0)


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def lstm(x, h, c, wx, wh, b):
    g = cr.f64(b) + cr.f64(wx) @ x + cr.f64(wh) @ h
    n = len(h)
    i, f, cand, o = sigmoid(g[:n]), sigmoid(g[n:2 * n]), np.tanh(g[2 * n:3 * n]), sigmoid(g[3 * n:])
    c2 = f * c + i * cand
    return o * np.tanh(c2), c2


def rnnt_greedy(enc, w, max_symbols=10):
    """Frame by frame: the joint of the frame and the prediction network's output, up to
    max_symbols non-blank labels per frame; each label is fed to the prediction network (the zero
    vector before the first). Returns (ids, frames)."""
    enc = cr.f64(enc)
    embed = cr.f64(w['pred.embed.weight'])  # (V, H)
    wx, wh, b = w['pred.lstm.0.Wx'], w['pred.lstm.0.Wh'], w['pred.lstm.0.bias']
    n_hidden = embed.shape[1]
    blank = embed.shape[0] - 1
    h, c = np.zeros(n_hidden), np.zeros(n_hidden)
    g, state = lstm(np.zeros(n_hidden), h, c, wx, wh, b)
    ids, frames = [], []
    for t in range(enc.shape[0]):
        pe = cr.linear(enc[t], w['joint.enc.weight'], w['joint.enc.bias'])
        for _ in range(max_symbols):
            hidden = np.maximum(pe + cr.linear(g, w['joint.pred.weight'], w['joint.pred.bias']), 0.0)
            logits = cr.linear(hidden, w['joint.out.weight'], w['joint.out.bias'])
            k = int(np.argmax(logits))
            if k == blank:
                break
            ids.append(k)
            frames.append(t)
            h, c = g, state
            g, state = lstm(embed[k], h, c, wx, wh, b)
    return np.array(ids, dtype=np.int64), np.array(frames, dtype=np.int64)
