"""Whisper's token choice, written from the formulas: temperature sampling driven by a 32-bit
Mersenne Twister (numpy's own), the log-softmax of temperature-scaled logits, and the compression
ratio of packed token ids."""

import zlib

import numpy as np


def sample(logits, temperature, seed):
    """One draw per row, all rows from one generator seeded with `seed`."""
    rs = np.random.RandomState(seed)
    ids = []
    for row in logits.astype(np.float64):
        finite = np.isfinite(row)
        m = row[finite].max()
        p = np.where(finite, np.exp((np.where(finite, row, m) - m) / temperature), 0.0)
        total = p.sum()
        a, b = (int(x) for x in rs.randint(0, 2**32, size=2, dtype=np.uint32))
        u = (a + b * 2**32) / 2**64
        r = total * u
        hits = np.nonzero(r < np.cumsum(p))[0]
        ids.append(hits[0] if len(hits) else len(row) - 1)
    return np.array(ids, dtype=np.float32)


def logprob(logits, ids, temperature):
    """Log-softmax at ids[i] of row i multiplied by the temperature."""
    scaled = logits.astype(np.float64) * temperature
    out = []
    for row, i in zip(scaled, ids.astype(np.int64)):
        finite = row[np.isfinite(row)]
        m = finite.max()
        out.append(row[i] - (m + np.log(np.exp(finite - m).sum())))
    return np.array(out, dtype=np.float32)


def compression_ratio(ids, n_vocab):
    width = 1 if n_vocab < 2 else int(np.floor(np.log2(n_vocab) / 8)) + 1
    low = (1 << (8 * width)) - 1
    packed = b"".join((int(i) & low).to_bytes(width, "little") for i in ids.astype(np.int64))
    return len(packed) / len(zlib.compress(packed))
