"""Reference of the granite_speech_nar graphs in float64, written from the formulas: the conformer
encoder (the granite blocks of granite_ref under this file's tensor names) with the CTC head after
block L // 2 and its self-conditioning, the captured layers, and the BPE head over windows of
frames pooled by 1 - blank probability; the windowed Q-Former (per-layer norms, GELU projection,
mean-pooled initial queries, cross-attention over the window's frames plus their positions, SiLU
feed-forward); and one pass of the language model with every position attending every position.

Arrays use numpy order under the file's tensor names: a ggml linear weight (in, out) is a numpy
(out, in) matrix; frames are (T, width).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causal_lm_ref as lm  # noqa: E402
import granite_ref as g  # noqa: E402

_RENAMES = [('.ff1_up.', '.ff1.up.'), ('.ff1_down.', '.ff1.down.'), ('.ff2_up.', '.ff2.up.'),
            ('.ff2_down.', '.ff2.down.'), ('.attn_q.', '.attn.q.'), ('.attn_kv.', '.attn.kv.'),
            ('.attn_out.', '.attn.out.'), ('.attn_rel_pos_emb.', '.attn.rel_pos_emb.'),
            ('.conv_pointwise1.', '.conv.pointwise1.'), ('.conv_depthwise.', '.conv.depthwise.'),
            ('.conv_bn.', '.conv.bn.'), ('.conv_pointwise2.', '.conv.pointwise2.')]


def _granite_names(w):
    out = {}
    for k, v in w.items():
        for a, b in _RENAMES:
            k = k.replace(a, b)
        out[k] = v
    return out


def captured_block(n, layers):
    return n - 1 if n >= 1 else (0 if n == 0 else layers + n)


def encode(mel, w, hp):
    """Stacked rows (T, Din) to the captured layers, CTC logits, blank probabilities, window masses,
    pooled windows and BPE logits."""
    w = _granite_names(w)
    x = g.linear(mel, w, 'enc.input_linear')
    layers = hp['n_layers']
    caps = [None] * len(hp['indices'])
    logits = blank = None
    for i in range(layers):
        x = g.encoder_block(x, w, 'enc.blocks.%d.' % i, hp)
        if i + 1 == layers // 2:
            logits = g.linear(x, w, 'enc.ctc_proj')
            p = g.softmax(logits)
            blank = p[:, 0]
            x = x + g.linear(p, w, 'enc.ctc_bypass')
        for k, n in enumerate(hp['indices']):
            if captured_block(n, layers) == i:
                caps[k] = x
    e = hp['window']
    t = x.shape[0]
    nw = -(-t // e)
    weight = np.concatenate([1.0 - blank, np.zeros(nw * e - t)]).reshape(nw, e)
    frames = np.concatenate([x, np.zeros((nw * e - t, x.shape[1]))]).reshape(nw, e, -1)
    mass = weight.sum(1)
    share = weight / np.maximum(mass, 1e-9)[:, None]
    pooled = np.einsum('ke,keh->kh', share, frames)
    return dict(cat=np.concatenate(caps, axis=1), logits=logits, blank=blank, mass=mass, pooled=pooled,
                bpe=g.linear(pooled, w, 'enc.ctc_bpe'))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def project(frames, w, hp):
    """Captured layers (T, Pd * N) to the audio rows (nwp * Q, D) and the Q-Former output."""
    eps, bs, ds, heads, n = hp['eps'], hp['block'], hp['rate'], hp['heads'], hp['n_caps']
    frames = g.f64(frames)
    t = frames.shape[0]
    pd = frames.shape[1] // n
    parts = [g.layer_norm(frames[:, d * pd:(d + 1) * pd], w['prj.layer_norms.%d.weight' % d],
                          w['prj.layer_norms.%d.bias' % d], eps) for d in range(n)]
    h = gelu_tanh(g.linear(np.concatenate(parts, axis=1), w, 'prj.layer_projector'))
    nwp = -(-t // bs)
    h = np.concatenate([h, np.zeros((nwp * bs - t, h.shape[1]))])
    q = bs // ds
    out = []
    for k in range(nwp):
        hw = h[k * bs:(k + 1) * bs]
        kv = hw + g.f64(w['prj.window_positions'])[0]
        s = hw.reshape(q, ds, -1).mean(1) + g.f64(w['prj.query'])[0]
        for j in range(hp['layers']):
            b = 'prj.blocks.%d.' % j
            y = g.norm(s, w, b + 'norm_attn', eps)
            a = g.attention(g.linear(y, w, b + 'cross_attn_q'), g.linear(kv, w, b + 'cross_attn_k'),
                            g.linear(kv, w, b + 'cross_attn_v'), heads)
            a = s + g.linear(a, w, b + 'cross_attn_o')
            f = g.linear(g.silu(g.linear(g.norm(a, w, b + 'norm_ffn', eps), w, b + 'ffn_fc1')), w, b + 'ffn_fc2')
            s = a + f
        out.append(s)
    s = np.concatenate(out)
    return g.linear(g.norm(s, w, 'prj.out_norm', eps), w, 'prj.out_linear'), s


def full_block(x, w, hp, positions):
    """One decoder block over x (T, hidden), every token attending every token."""
    t = x.shape[0]
    nh, nkv, d, eps = hp['n_head'], hp['n_kv_head'], hp['head_dim'], hp['rms_eps']
    h = lm.rms_norm(x, w['attn_norm'], eps)
    q = lm.rope_neox((h @ lm.f64(w['wq']).T).reshape(t, nh, d), positions, hp['rope_theta'])
    k = lm.rope_neox((h @ lm.f64(w['wk']).T).reshape(t, nkv, d), positions, hp['rope_theta'])
    v = (h @ lm.f64(w['wv']).T).reshape(t, nkv, d)
    out = np.zeros((t, nh, d))
    for j in range(nh):
        kv = j // (nh // nkv)
        s = q[:, j, :] @ k[:, kv, :].T * hp['attn_scale']
        p = np.exp(s - s.max(1, keepdims=True))
        out[:, j, :] = (p / p.sum(1, keepdims=True)) @ v[:, kv, :]
    branch = hp.get('residual_scale', 1.0)
    x1 = x + branch * (out.reshape(t, nh * d) @ lm.f64(w['wo']).T)
    f = lm.rms_norm(x1, w['ffn_norm'], eps)
    inter = lm.f64(w['down']).shape[1]
    gu = f @ lm.f64(w['gate_up']).T
    return x1 + branch * ((lm.silu(gu[:, :inter]) * gu[:, inter:]) @ lm.f64(w['down']).T)


def decode(audio, ids, inputs, hp):
    """Audio rows (na, D) and slot ids: the slots' logits (ns, V) from the tied embedding,
    unscaled."""
    x = np.concatenate([lm.f64(audio), lm.f64(inputs['E'])[np.asarray(ids, dtype=int)]]) * hp['embed_scale']
    positions = np.arange(x.shape[0])
    for layer in range(hp['n_layers']):
        x = full_block(x, lm.layer_weights(inputs, layer), hp, positions)
    h = lm.rms_norm(x[len(audio):], inputs['norm'], hp['rms_eps'])
    return h @ lm.f64(inputs['E']).T
