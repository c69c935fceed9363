"""Reference conformer layers in float64, written from the formulas.

Arrays use numpy order, the reverse of ggml's: a ggml (D, T, B) tensor is a numpy (B, T, D)
array. Linear weights are (out, in) here (ggml (in, out)). Convolutions are explicit loops over
output positions and taps; attention indexes relative distances explicitly.
"""
import numpy as np

EPS = 1e-5


def f64(a):
    return None if a is None else np.asarray(a, dtype=np.float64)


def layer_norm(x, w, b=None, eps=EPS):
    x = f64(x)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * f64(w)
    return y if b is None else y + f64(b)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def linear(x, w, b=None):
    y = f64(x) @ f64(w).T
    return y if b is None else y + f64(b)


def ff_half_step(x, nw, nb, w1, b1, w2, b2):
    h = silu(linear(layer_norm(x, nw, nb), w1, b1))
    return f64(x) + 0.5 * linear(h, w2, b2)


def out_len(n, k, stride, pad_l, pad_r, dil):
    return (n + pad_l + pad_r - dil * (k - 1) - 1) // stride + 1


def _taps1d(x, kk, oc, stride, pad, pad_r, dil, tap):
    """Sums tap(x[:, :, i], t) over the kernel taps t of every output position; taps that fall in
    the zero padding add nothing. x (B, C, L) -> (B, oc, OL)."""
    b, _, n = x.shape
    ol = out_len(n, kk, stride, pad, pad_r, dil)
    out = np.zeros((b, oc, ol))
    for o in range(ol):
        for t in range(kk):
            i = o * stride - pad + t * dil
            if 0 <= i < n:
                out[:, :, o] += tap(x[:, :, i], t)
    return out


def conv1d(x, k, stride=1, pad=0, dil=1, pad_r=None):
    """x (B, IC, L), k (OC, IC, K) -> (B, OC, OL); zero padding pad on the left, pad_r (default
    pad) on the right."""
    x, k = f64(x), f64(k)
    pad_r = pad if pad_r is None else pad_r
    return _taps1d(x, k.shape[2], k.shape[0], stride, pad, pad_r, dil, lambda v, t: v @ k[:, :, t].T)


def depthwise1d(x, k, stride=1, pad=0, dil=1, pad_r=None):
    """x (B, C, L), k (C, K) -> (B, C, OL)."""
    x, k = f64(x), f64(k)
    pad_r = pad if pad_r is None else pad_r
    return _taps1d(x, k.shape[-1], x.shape[1], stride, pad, pad_r, dil, lambda v, t: v * k[:, t])


def _taps2d(x, kh, kw, oc, stride, pad, dil, tap):
    """Sums tap(x[:, :, i, j], a, c) over the kernel taps (a, c) of every output position; taps
    that fall in the zero padding add nothing. x (N, C, H, W) -> (N, oc, OH, OW)."""
    n, _, h, w = x.shape
    oh = out_len(h, kh, stride[0], pad[0], pad[0], dil[0])
    ow = out_len(w, kw, stride[1], pad[1], pad[1], dil[1])
    out = np.zeros((n, oc, oh, ow))
    for y in range(oh):
        for xx in range(ow):
            for a in range(kh):
                for c in range(kw):
                    i = y * stride[0] - pad[0] + a * dil[0]
                    j = xx * stride[1] - pad[1] + c * dil[1]
                    if 0 <= i < h and 0 <= j < w:
                        out[:, :, y, xx] += tap(x[:, :, i, j], a, c)
    return out


def conv2d(x, k, stride=(1, 1), pad=(0, 0), dil=(1, 1)):
    """x (N, IC, H, W), k (OC, IC, KH, KW) -> (N, OC, OH, OW). stride/pad/dil are (h, w)."""
    x, k = f64(x), f64(k)
    oc, _, kh, kw = k.shape
    return _taps2d(x, kh, kw, oc, stride, pad, dil, lambda v, a, c: v @ k[:, :, a, c].T)


def depthwise2d(x, k, stride=(1, 1), pad=(0, 0), dil=(1, 1)):
    """x (N, C, H, W), k (C, 1, KH, KW) -> (N, C, OH, OW)."""
    x, k = f64(x), f64(k)
    _, _, kh, kw = k.shape
    return _taps2d(x, kh, kw, x.shape[1], stride, pad, dil, lambda v, a, c: v * k[:, 0, a, c])


def softmax(s):
    m = np.max(s, axis=-1, keepdims=True)
    e = np.exp(s - m)
    return e / e.sum(axis=-1, keepdims=True)


def rel_pos_attention(xq, xkv, p, n_heads, pe, dist0, mask=None):
    """Relative-position multi-head attention.

    xq (B, Tq, D) queries, xkv (B, Tkv, D) keys/values; the queries are the last Tq positions of
    the key sequence. pe (Np, D): positional rows, row r standing for the distance
    (query position - key position) = dist0 - r; a pair whose distance has no row is blocked.
    mask: additive (B, Tq, Tkv) or None. p: dict of weights q_w, q_b, k_w, k_b, v_w, v_b, out_w,
    out_b, pos_w, pos_bias_u (H, dk), pos_bias_v (H, dk); biases may be missing.
    """
    xq, xkv, pe = f64(xq), f64(xkv), f64(pe)
    b, tq, d = xq.shape
    tkv = xkv.shape[1]
    dk = d // n_heads
    q = linear(xq, p['q_w'], p.get('q_b')).reshape(b, tq, n_heads, dk)
    k = linear(xkv, p['k_w'], p.get('k_b')).reshape(b, tkv, n_heads, dk)
    v = linear(xkv, p['v_w'], p.get('v_b')).reshape(b, tkv, n_heads, dk)
    pos = linear(pe, p['pos_w']).reshape(-1, n_heads, dk)
    qu = q + f64(p['pos_bias_u'])
    qv = q + f64(p['pos_bias_v'])
    qpos = tkv - tq + np.arange(tq)
    dist = qpos[:, None] - np.arange(tkv)[None, :]  # (Tq, Tkv)
    row = dist0 - dist
    has_row = (row >= 0) & (row < pe.shape[0])
    rows = pos[np.clip(row, 0, pe.shape[0] - 1)]  # (Tq, Tkv, H, dk)
    content = np.einsum('bihd,bjhd->bhij', qu, k)
    position = np.einsum('bihd,ijhd->bhij', qv, rows)
    scores = content + position
    scores = np.where(has_row[None, None], scores, -np.inf)
    if mask is not None:
        scores = scores + f64(mask)[:, None]
    probs = softmax(scores / np.sqrt(dk))
    out = np.einsum('bhij,bjhd->bihd', probs, v).reshape(b, tq, d)
    return linear(out, p['out_w'], p.get('out_b'))


def gated(x, p, pad_mask=None):
    """The convolution module's gated input: GLU of pointwise 1, times the pad mask. (B, T, D)."""
    x = f64(x)
    d = x.shape[-1]
    y = linear(x, f64(p['pw1_w'])[:, :, 0], p.get('pw1_b'))
    g = y[..., :d] * sigmoid(y[..., d:])
    return g if pad_mask is None else g * f64(pad_mask)[..., None]


def window_mask_to_full(wm, t, u, window_left):
    """A windowed mask (B*n_chunks, 1, u, w) (chunk index fastest) as the (B, T, T) additive mask of
    full attention: query t of chunk c sees key slot s at frame c*u - window_left + s; every other
    key is blocked."""
    wm = f64(wm)
    n = -(-t // u)
    b = wm.shape[0] // n
    w = wm.shape[-1]
    full = np.full((b, t, t), -np.inf)
    for bb in range(b):
        for c in range(n):
            for j in range(u):
                q = c * u + j
                if q >= t:
                    continue
                for s in range(w):
                    f = c * u - window_left + s
                    if 0 <= f < t:
                        full[bb, q, f] = wm[c + n * bb, 0, j, s]
    return full


def conv_module(x, p, kernel, left=-1, right=-1, layer_norm_conv=False, pad_mask=None, cache=None):
    """x (B, T, D) (the conv-norm output). p: pw1_w (2D, D, 1), pw1_b, dw_w (D, 1, K), dw_b,
    pw2_w (D, D, 1), pw2_b, bn_scale, bn_shift, ln_w, ln_b. pad_mask (B, T); cache (B, D, n_left)
    holds the previous gated inputs and replaces the left zero padding."""
    g = gated(x, p, pad_mask)
    if left < 0 or right < 0:
        left = right = (kernel - 1) // 2
    seq = g.transpose(0, 2, 1)  # (B, D, T)
    if cache is not None and left > 0:
        seq = np.concatenate([f64(cache), seq], axis=2)
        z = depthwise1d(seq, f64(p['dw_w'])[:, 0, :], pad=0, pad_r=right)
    else:
        z = depthwise1d(seq, f64(p['dw_w'])[:, 0, :], pad=left, pad_r=right)
    if p.get('dw_b') is not None:
        z = z + f64(p['dw_b'])[None, :, None]
    z = z.transpose(0, 2, 1)  # (B, T, D)
    if layer_norm_conv:
        z = layer_norm(z, p['ln_w'], p.get('ln_b'))
    else:
        z = z * f64(p['bn_scale']) + f64(p['bn_shift'])
    z = silu(z)
    return linear(z, f64(p['pw2_w'])[:, :, 0], p.get('pw2_b'))


def block(x, p, n_heads, kernel, pe, dist0, mask=None, conv_kw=None):
    """One conformer block; p holds the ff/attention/conv weights under the names used by
    ff_half_step (ff1_*, ff2_*), rel_pos_attention and conv_module, plus the norms. Returns the
    five stage results."""
    conv_kw = conv_kw or {}
    h = ff_half_step(x, p['n_ff1_w'], p.get('n_ff1_b'), p['ff1_w1'], p.get('ff1_b1'), p['ff1_w2'], p.get('ff1_b2'))
    s1 = h
    a = layer_norm(h, p['n_att_w'], p.get('n_att_b'))
    h = h + rel_pos_attention(a, a, p, n_heads, pe, dist0, mask)
    s2 = h
    h = h + conv_module(layer_norm(h, p['n_conv_w'], p.get('n_conv_b')), p, kernel, **conv_kw)
    s3 = h
    h = ff_half_step(h, p['n_ff2_w'], p.get('n_ff2_b'), p['ff2_w1'], p.get('ff2_b1'), p['ff2_w2'], p.get('ff2_b2'))
    s4 = h
    y = layer_norm(h, p['n_out_w'], p.get('n_out_b'))
    return s1, s2, s3, s4, y


def halve(n):
    return n // 2 + 1


def pre_encode(mel, p, causal=False, masks=None, kestrel=False):
    """mel (B, 1, n_mels, T_mel) (ggml (T_mel, n_mels, 1, B)) -> (B, T', D).

    Convolutions run on x (B, C, T, F): time along H, frequency along W. p: c0_w (S, 1, 3, 3),
    c0_b, c2_w (S, 1, 3, 3), c2_b, c3_w (S, S, 1, 1), c3_b, c5_*, c6_*, out_w (D, S*F'), out_b.
    masks: dict of (B, T_k) arrays named s1, s2, s3, e2, e3.
    """
    mel = f64(mel)
    n_mels, t_mel = mel.shape[2], mel.shape[3]
    x = mel.transpose(0, 1, 3, 2)  # (B, 1, T, F)
    pad = 2 if causal else 1

    def bias(y, b):
        return y + f64(b)[None, :, None, None]

    def mask(y, name):
        if masks is None:
            return y
        return y * f64(masks[name])[:, None, :, None]

    x = np.maximum(bias(conv2d(x, p['c0_w'], (2, 2), (pad, pad)), p['c0_b']), 0)
    x = mask(x, 's1')
    f, t = n_mels, t_mel
    for dw, pw, valid, extent in (('c2', 'c3', 's2', 'e2'), ('c5', 'c6', 's3', 'e3')):
        if causal:
            f, t = halve(f), halve(t)
            x = x.copy()
            x[:, :, t:, :] = 0
            x[:, :, :, f:] = 0
        x = bias(depthwise2d(x, p[dw + '_w'], (2, 2), (pad, pad)), p[dw + '_b'])
        if kestrel:
            x = mask(x, valid)
        x = np.maximum(bias(conv2d(x, p[pw + '_w']), p[pw + '_b']), 0)
        x = mask(x, extent if kestrel else valid)
    if causal:
        fo, to = halve(halve(halve(n_mels))), halve(halve(halve(t_mel)))
        x = x[:, :, :to, :fo]
    b, s, to, fo = x.shape
    flat = x.transpose(0, 2, 1, 3).reshape(b, to, s * fo)
    return linear(flat, p['out_w'], p['out_b'])
