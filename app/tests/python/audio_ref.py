"""Reference resampler and silence trimmer, written from their formulas with numpy."""
import math

import numpy as np


def round_half_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def output_length(n, r_in, r_out):
    exact = n * r_out / r_in
    whole = math.floor(exact)
    return whole + (1 if exact - whole >= 0.5 else 0)


def kernel_weights(bandwidth, half_width, side, phase):
    """Weights (float32) of every tap -side..side for each fractional position in `phase`."""
    j = np.arange(-side, side + 1, dtype=np.float64)
    d = j[None, :] - phase[:, None]
    x = bandwidth * d
    with np.errstate(divide="ignore", invalid="ignore"):
        sinc = np.where(np.abs(x) < 1e-12, 1.0, np.sin(np.pi * x) / (np.pi * x))
    a = np.pi * (d / half_width + 1.0)
    window = 0.42 - 0.5 * np.cos(a) + 0.08 * np.cos(2.0 * a)
    return np.where(np.abs(d) < half_width, sinc * window, 0.0).astype(np.float32)


def resample(x, r_in, r_out, chunk=2048):
    """Returns (output, number of outputs whose position rounded up to the next sample)."""
    x = np.asarray(x, dtype=np.float32)
    n = len(x)
    length = output_length(n, r_in, r_out)
    if length == 0:
        return x.copy(), 0
    step = n / length
    bandwidth = min(1.0 / step, 1.0) * 0.9
    half_width = 16.0 / bandwidth
    side = math.ceil(half_width)
    out = np.empty(length, dtype=np.float64)
    wrapped = 0
    for lo in range(0, length, chunk):
        i = np.arange(lo, min(lo + chunk, length), dtype=np.float64)
        p = step * i
        b = np.floor(p)
        k = round_half_away((p - b) * 512)
        wrap = k == 512
        wrapped += int(wrap.sum())
        base = (b + wrap).astype(np.int64)
        phase = np.where(wrap, 0.0, k) / 512.0
        w = kernel_weights(bandwidth, half_width, side, phase).astype(np.float64)
        idx = base[:, None] - side + np.arange(2 * side + 1)[None, :]
        inside = (idx >= 0) & (idx < n)
        w = np.where(inside, w, 0.0)
        xs = x[np.clip(idx, 0, n - 1)].astype(np.float64)
        num = (xs * w).sum(axis=1)
        den = w.sum(axis=1)
        fallback = x[np.clip(base, 0, n - 1)].astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            out[lo:lo + len(i)] = np.where(np.abs(den) > 1e-6, num / den, fallback)
    return out, wrapped


def trim(x, rate):
    """[start, end) of the kept part."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    frame = max(rate // 50, 1)
    margin = rate // 5
    if n == 0:
        return 0, 0
    count = -(-n // frame)
    padded = np.zeros(count * frame)
    padded[:n] = x * x
    sizes = np.full(count, frame, dtype=np.float64)
    sizes[-1] = n - (count - 1) * frame
    rms = np.sqrt(padded.reshape(count, frame).sum(axis=1) / sizes)
    loudest = max(np.nanmax(rms) if not np.all(np.isnan(rms)) else 0.0, 0.0)
    threshold = max(loudest * 0.05, 0.003)
    with np.errstate(invalid="ignore"):
        loud = np.nonzero(rms >= threshold)[0]
    if len(loud) == 0:
        return 0, n
    first, last = loud[0], loud[-1]
    start = max(first * frame - margin, 0)
    end = min(n, (last + 1) * frame + margin)
    return start, end
