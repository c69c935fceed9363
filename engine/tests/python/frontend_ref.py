"""Audio front-end references, written from the formulas in float64 numpy."""
import numpy as np


def power_spectrum(frames):
    """|X_k|^2, k = 0 .. N/2, of each row (a real frame)."""
    return np.abs(np.fft.rfft(np.asarray(frames, dtype=np.float64), axis=-1)) ** 2


def dft(x):
    return np.fft.fft(np.asarray(x, dtype=np.float64))


def _slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    step = np.log(6.4) / 27.0
    return np.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + np.log(np.maximum(f, 1e-30) / 1000.0) / step)


def _slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    step = np.log(6.4) / 27.0
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * step))


def slaney_bank(sample_rate, n_fft, n_mels, f_min, f_max):
    """Slaney-scale triangles, area-normalised: (n_mels, n_fft//2 + 1)."""
    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    edges = _slaney_hz(np.linspace(_slaney_mel(f_min), _slaney_mel(f_max), n_mels + 2))
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (freqs[None, :] - lo) / (mid - lo)
    falling = (hi - freqs[None, :]) / (hi - mid)
    return np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (hi - lo))


def htk_bank(sample_rate, fft_size, n_mels, low_hz=20.0):
    """HTK-formula triangles linear in Hz, not normalised: (n_mels, fft_size//2 + 1)."""
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    freqs = np.arange(fft_size // 2 + 1) * sample_rate / fft_size
    points = hz(np.linspace(mel(low_hz), mel(sample_rate / 2.0), n_mels + 2))
    left, centre, right = points[:-2, None], points[1:-1, None], points[2:, None]
    f = freqs[None, :]
    w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
    return np.where((f > left) & (f < right), w, 0.0)


def window(kind, win_length):
    i = np.arange(win_length, dtype=np.float64)
    if kind == "hann_periodic":
        return 0.5 - 0.5 * np.cos(2 * np.pi * i / win_length)
    if kind == "hamming_periodic":
        return 0.54 - 0.46 * np.cos(2 * np.pi * i / win_length)
    if kind == "hamming_symmetric":
        return 0.54 - 0.46 * np.cos(2 * np.pi * i / (win_length - 1))
    return 0.5 - 0.5 * np.cos(2 * np.pi * i / (win_length - 1))


def log_mel(x, sample_rate=16000, n_mels=128, n_fft=512, win_length=400, hop_length=160, pre_emphasis=0.97,
            f_min=0.0, f_max=8000.0, pad_mode="reflect", window_kind="hann_symmetric", normalize="per_feature",
            global_max=1.5, bank=None, window_values=None, log_floor=0.0, top_db=0.0, ceil_frames=False,
            keep=0):
    """Normalised log-mel features (n_mels, frames)."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    y = x.copy()
    if pre_emphasis != 0.0:
        y[1:] = x[1:] - pre_emphasis * x[:-1]
    h = n_fft // 2
    if pad_mode == "none":
        frames = (n - win_length) // hop_length + 1
        padded = np.concatenate([y, np.zeros(n_fft - win_length)])
    else:
        frames = -(-n // hop_length) if ceil_frames else n // hop_length + 1
        padded = np.pad(y, h, mode="constant" if pad_mode == "constant" else "reflect")
    padded = np.concatenate([padded, np.zeros(n_fft)])
    w = np.zeros(n_fft)
    if window_values is None:
        off = (n_fft - win_length) // 2
        w[off:off + win_length] = window(window_kind, win_length)
    else:
        off = 0 if pad_mode == "none" else (n_fft - win_length) // 2
        v = np.asarray(window_values, dtype=np.float64)[:win_length]
        w[off:off + len(v)] = v
    idx = np.arange(frames)[:, None] * hop_length + np.arange(n_fft)[None, :]
    power = power_spectrum(padded[idx] * w[None, :])
    if bank is None:
        bank = slaney_bank(sample_rate, n_fft, n_mels, f_min, f_max)
    mel = np.asarray(bank, dtype=np.float64) @ power.T
    if normalize == "sentence_mean":
        floor = log_floor if log_floor > 0 else 1e-10
        L = 10.0 * np.log10(np.maximum(mel, floor))
        if top_db > 0:
            L = np.maximum(L, L.max() - top_db)
        return L - L.mean(axis=1, keepdims=True)
    if normalize in ("per_utterance", "global"):
        L = np.log10(np.maximum(mel, 1e-10))
        k = keep if keep > 0 else frames - 1
        L = L[:, :k]
        top = L.max() if normalize == "per_utterance" else global_max
        return (np.maximum(L, top - 8.0) + 4.0) / 4.0
    L = np.log(np.maximum(mel, log_floor)) if log_floor > 0 else np.log(mel + 2.0 ** -24)
    if normalize == "none":
        if pad_mode != "none":
            L[:, n // hop_length:] = 0.0
        return L
    v = frames - 1 if pad_mode == "constant" else frames
    mu = L[:, :v].mean(axis=1, keepdims=True)
    sd = L[:, :v].std(axis=1, ddof=1, keepdims=True) if v > 1 else np.zeros_like(mu)
    out = (L - mu) / (sd + 1e-5)
    out[:, v:] = 0.0
    return out


def fbank(x, n_mels=80, sample_rate=16000, frame_length=400, frame_shift=160, lfr_m=7, lfr_n=6, upscale=False,
          cmvn_shift=None, cmvn_scale=None):
    """Stacked log filter-bank rows (n_out, n_mels * lfr_m)."""
    x = np.asarray(x, dtype=np.float64)
    if upscale:
        x = x * 32768.0
    n_in = (len(x) - frame_length) // frame_shift + 1
    idx = np.arange(n_in)[:, None] * frame_shift + np.arange(frame_length)[None, :]
    f = x[idx]
    f = f - f.mean(axis=1, keepdims=True)
    f = np.concatenate([f[:, :1] * (1 - 0.97), f[:, 1:] - 0.97 * f[:, :-1]], axis=1)
    f = f * window("hamming_symmetric", frame_length)[None, :]
    size = 1
    while size < frame_length:
        size *= 2
    power = power_spectrum(np.pad(f, ((0, 0), (0, size - frame_length))))
    energy = power @ htk_bank(sample_rate, size, n_mels).T
    logs = np.log(np.maximum(energy, 1.1920929e-7))
    n_out = -(-n_in // lfr_n)
    left = (lfr_m - 1) // 2
    src = np.clip(np.arange(n_out)[:, None] * lfr_n + np.arange(lfr_m)[None, :] - left, 0, n_in - 1)
    rows = logs[src].reshape(n_out, lfr_m * n_mels)
    if cmvn_shift is not None:
        rows = (rows + np.asarray(cmvn_shift)[None, :]) * np.asarray(cmvn_scale)[None, :]
    return rows
