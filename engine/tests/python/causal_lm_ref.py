"""Reference decoder block of the causal language model in float64, written from the formulas.

Arrays use numpy order: hidden states (T, hidden); a ggml linear weight (in, out) is a numpy
(out, in) matrix here. Positions are explicit integers; attention is causal over explicit rows.
Optional scales in hp: attn_scale (of the scores; 0 or absent: 1/sqrt(head_dim)), residual_scale
(of each block branch), embed_scale (of the input rows) and logit_scale (of the logits); an
optional 'head' array is an untied output head.
"""
import numpy as np


def f64(a):
    return None if a is None else np.asarray(a, dtype=np.float64)


def rms_norm(x, w, eps):
    x = f64(x)
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * f64(w)


def rope_neox(x, positions, theta):
    """x (T, heads, d): dimension i rotates with i + d/2 by angle p * theta^(-2i/d)."""
    x = f64(x)
    d = x.shape[-1]
    half = d // 2
    inv = theta ** (-2.0 * np.arange(half) / d)
    ang = np.asarray(positions, dtype=np.float64)[:, None] * inv[None, :]  # (T, half)
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def block(x, w, hp, positions, keys=None, values=None):
    """One block over the tokens x (T, hidden) at `positions`. Each token attends to the rows
    already in `keys`/`values` (R, n_kv_head, d) and to the tokens of x up to itself. Returns the
    output (T, hidden) and the rotated keys and values of x."""
    x = f64(x)
    t = x.shape[0]
    nh, nkv, d, eps = hp['n_head'], hp['n_kv_head'], hp['head_dim'], hp['rms_eps']
    h = rms_norm(x, w['attn_norm'], eps)
    q = (h @ f64(w['wq']).T).reshape(t, nh, d)
    k = (h @ f64(w['wk']).T).reshape(t, nkv, d)
    v = (h @ f64(w['wv']).T).reshape(t, nkv, d)
    if w.get('q_norm') is not None:
        q = rms_norm(q, w['q_norm'], eps)
    if w.get('k_norm') is not None:
        k = rms_norm(k, w['k_norm'], eps)
    q = rope_neox(q, positions, hp['rope_theta'])
    k = rope_neox(k, positions, hp['rope_theta'])
    past = 0 if keys is None else keys.shape[0]
    all_k = k if keys is None else np.concatenate([f64(keys), k])
    all_v = v if values is None else np.concatenate([f64(values), v])
    group = nh // nkv
    scale = hp.get('attn_scale', 0.0) or 1.0 / np.sqrt(d)
    branch = hp.get('residual_scale', 1.0)
    out = np.zeros((t, nh, d))
    for i in range(t):
        rows = past + i + 1
        for j in range(nh):
            kv = j // group
            s = all_k[:rows, kv, :] @ q[i, j] * scale
            p = np.exp(s - s.max())
            p /= p.sum()
            out[i, j] = p @ all_v[:rows, kv, :]
    x1 = x + branch * (out.reshape(t, nh * d) @ f64(w['wo']).T)
    f = rms_norm(x1, w['ffn_norm'], eps)
    if w.get('ffn_scale') is not None:
        f = f * f64(w['ffn_scale'])
    inter = f64(w['down']).shape[1]
    g = f @ f64(w['gate_up']).T
    s = silu(g[:, :inter]) * g[:, inter:]
    return x1 + branch * (s @ f64(w['down']).T), k, v


def layer_weights(inputs, layer):
    """The weights of one layer from arrays named '<layer>.<field>'."""
    p = str(layer) + '.'
    return {k[len(p):]: v for k, v in inputs.items() if k.startswith(p)}


def decode_prompt(x, inputs, hp):
    """Every layer (hp['n_layers'] of them) over the prompt rows x (T, hidden) at positions
    0 ... T - 1. Returns the last layer's output and each layer's rotated keys and values."""
    cache = []
    x = f64(x) * hp.get('embed_scale', 1.0)
    for layer in range(hp['n_layers']):
        x, k, v = block(x, layer_weights(inputs, layer), hp, np.arange(x.shape[0]))
        cache.append((k, v))
    return x, cache


def decode_token(token, position, inputs, hp, cache):
    """One token (its row of the embedding 'E') at `position` after the rows in `cache`, which
    gains the token's keys and values. Returns the last layer's output (1, hidden)."""
    y = f64(inputs['E'])[[token]] * hp.get('embed_scale', 1.0)
    for layer in range(hp['n_layers']):
        k, v = cache[layer]
        y, k1, v1 = block(y, layer_weights(inputs, layer), hp, np.array([position]), keys=k, values=v)
        cache[layer] = (np.concatenate([k, k1]), np.concatenate([v, v1]))
    return y


def logits(row, inputs, hp):
    """The head ('head', else the tied embedding 'E') over one normalised output row."""
    head = inputs['head'] if 'head' in inputs else inputs['E']
    return f64(head) @ rms_norm(row, inputs['norm'], hp['rms_eps']) * hp.get('logit_scale', 1.0)
