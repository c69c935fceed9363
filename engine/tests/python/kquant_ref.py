"""Q4_K, Q6_K and Q8_0 matrices and the int8 product over them, from the formats' definitions.

A Q4_K row is split into blocks of 256 columns of 144 bytes: d and dmin (float16), twelve bytes
of 6-bit scales and mins for the eight 32-column sub-blocks, then 128 bytes of 4-bit values (the
low nibbles of bytes 32i..32i+31 are sub-block 2i, the high nibbles sub-block 2i+1). A value is
d * scale_j * q - dmin * min_j.

A Q6_K block of 256 columns holds 210 bytes: 128 bytes of low nibbles, 64 of high bit pairs,
sixteen int8 scales (one per 16 columns), then d (float16). In each half of 128 columns, column
32g + l takes the low nibble of ql[32(g % 2) + l] for g < 2, the high nibble for g >= 2, and bits
2g, 2g+1 of qh[l]. A value is d * scale_j * (q - 32).

A Q8_0 block of 32 columns holds 34 bytes: d (float16), then 32 int8 values q. A value is d * q.
"""
import numpy as np


def _scale_min(packed, j):
    if j < 4:
        return packed[..., j] & 63, packed[..., j + 4] & 63
    scale = (packed[..., j + 4] & 0xF) | ((packed[..., j - 4] >> 6) << 4)
    low_min = (packed[..., j + 4] >> 4) | ((packed[..., j] >> 6) << 4)
    return scale, low_min


def dequantize_q4k(raw, n, k):
    """The (n, k) float64 matrix of raw Q4_K bytes (any numeric array of byte values)."""
    blocks = np.asarray(raw).astype(np.uint8).reshape(n, k // 256, 144)
    d = blocks[..., 0:2].copy().view(np.float16)[..., 0].astype(np.float64)
    dmin = blocks[..., 2:4].copy().view(np.float16)[..., 0].astype(np.float64)
    packed = blocks[..., 4:16].astype(np.int64)
    qs = blocks[..., 16:].astype(np.int64)
    w = np.zeros((n, k // 256, 256))
    for j in range(8):
        scale, low_min = _scale_min(packed, j)
        pair = qs[..., 32 * (j // 2):32 * (j // 2) + 32]
        q = pair & 0xF if j % 2 == 0 else pair >> 4
        w[..., 32 * j:32 * j + 32] = (d * scale)[..., None] * q - (dmin * low_min)[..., None]
    return w.reshape(n, k)


def quantize_rows(x):
    """Rows of float32 as the product sees them: per 256 columns, int8 with scale max|x| / 127,
    rounded to nearest even, in float32 as the CPU computes it."""
    x = np.asarray(x, dtype=np.float32)
    blocks = x.reshape(x.shape[0], -1, 256)
    amax = np.abs(blocks).max(axis=2, keepdims=True)
    inv = np.where(amax > 0, np.float32(127.0) / np.where(amax > 0, amax, 1), 0).astype(np.float32)
    q = np.rint(blocks * inv)
    scale = (amax / np.float32(127.0)).astype(np.float32)
    return (q.astype(np.float64) * scale.astype(np.float64)).reshape(x.shape)


def dequantize_q6k(raw, n, k):
    """The (n, k) float64 matrix of raw Q6_K bytes (any numeric array of byte values)."""
    blocks = np.asarray(raw).astype(np.uint8).reshape(n, k // 256, 210)
    ql = blocks[..., 0:128].astype(np.int64)
    qh = blocks[..., 128:192].astype(np.int64)
    scales = blocks[..., 192:208].copy().view(np.int8).astype(np.float64)
    d = blocks[..., 208:210].copy().view(np.float16)[..., 0].astype(np.float64)
    w = np.zeros((n, k // 256, 256))
    for half in range(2):
        for g in range(4):
            low = ql[..., 64 * half + 32 * (g % 2):64 * half + 32 * (g % 2) + 32]
            low = low & 0xF if g < 2 else low >> 4
            high = (qh[..., 32 * half:32 * half + 32] >> (2 * g)) & 3
            columns = slice(128 * half + 32 * g, 128 * half + 32 * g + 32)
            w[..., columns] = (low | (high << 4)) - 32
    w *= np.repeat(scales, 16, axis=2) * d[..., None]
    return w.reshape(n, k)


def dequantize_q8_0(raw, n, k):
    """The (n, k) float64 matrix of raw Q8_0 bytes (any numeric array of byte values)."""
    blocks = np.asarray(raw).astype(np.uint8).reshape(n, k // 32, 34)
    d = blocks[..., 0:2].copy().view(np.float16)[..., 0].astype(np.float64)
    q = blocks[..., 2:].copy().view(np.int8).astype(np.float64)
    return (d[..., None] * q).reshape(n, k)


DEQUANTIZE = {'q4_k': dequantize_q4k, 'q6_k': dequantize_q6k, 'q8_0': dequantize_q8_0}


def product(raw, kind, n, k, x):
    """(rows, n): each row of x (rows, k) quantised, times the dequantised matrix ('q4_k', 'q6_k',
    'q8_0')."""
    return quantize_rows(x) @ DEQUANTIZE[kind.lower()](raw, n, k).T

