"""Reference of self-attention inside fixed blocks of frames with Shaw relative positions, in
float64, written from the formulas.

Arrays use numpy order: frames x (B, T, d); a ggml linear weight (in, out) is a numpy (out, in)
matrix; the relative table (distances, dk) has one row per distance. Within a block, query i and
key j score (q_i . k_j + q_i . R[centre + i - j]) / sqrt(dk) plus the block's mask value.
"""
import numpy as np


def f64(a):
    return np.asarray(a, dtype=np.float64)


def layer_norm(x, w, b=None, eps=1e-5):
    x = f64(x)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * f64(w)
    return y if b is None else y + f64(b)


def block_attention(x, w, heads, dk, c, n_blocks, centre, mask, eps=1e-5):
    """x (B, T, d); w: norm_w, norm_b, q (A, d), kv (2A, d), rel (distances, dk), out (d, A),
    out_b; mask (B * n_blocks, c, c) [block][query][key]. Returns (B, T, d)."""
    x = f64(x)
    b_count, t, d = x.shape
    a = heads * dk
    t_pad = n_blocks * c
    out = np.zeros((b_count, t, d))
    rel = f64(w['rel'])
    for b in range(b_count):
        y = layer_norm(x[b], w['norm_w'], w.get('norm_b'), eps)
        y = np.concatenate([y, np.zeros((t_pad - t, d))])
        q = y @ f64(w['q']).T
        kv = y @ f64(w['kv']).T
        k, v = kv[:, :a], kv[:, a:]
        o = np.zeros((t_pad, a))
        for blk in range(n_blocks):
            rows = slice(blk * c, (blk + 1) * c)
            m = f64(mask[b * n_blocks + blk])
            for h in range(heads):
                cols = slice(h * dk, (h + 1) * dk)
                qb, kb, vb = q[rows, cols], k[rows, cols], v[rows, cols]
                s = np.zeros((c, c))
                for i in range(c):
                    for j in range(c):
                        s[i, j] = qb[i] @ kb[j] + qb[i] @ rel[centre + i - j]
                s = s / np.sqrt(dk) + m
                p = np.exp(s - s.max(-1, keepdims=True))
                p /= p.sum(-1, keepdims=True)
                o[rows, cols] = p @ vb
        r = o[:t] @ f64(w['out']).T
        if w.get('out_b') is not None:
            r = r + f64(w['out_b'])
        out[b] = r
    return out
