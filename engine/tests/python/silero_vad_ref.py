"""Reference voice-activity detector in float64, written from the network's formulas.

Weights come under their model-file names in numpy order (the reverse of ggml's): the STFT basis
is (2B, F), real kernels first; a convolution kernel (out, in, 3); the LSTM matrices (4H, in) with
the gates in the order input, forget, cell, output. hp holds n_fft, hop, frame, context,
reflect, strides and hidden.

A frame: the previous window's last `context` samples, the frame's samples, then reflect padding
on the right (a mirror that does not repeat the edge); STFT frames every `hop` samples; magnitudes
of the basis products; four kernel-3 convolutions over time (zero padding 1, their strides) each
followed by ReLU; one LSTM step; speech probability = sigmoid(head . ReLU(h) + bias).
"""
import numpy as np


def f64(a):
    return np.asarray(a, dtype=np.float64)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def conv1d(x, kernel, bias, stride):
    """x (batch, time, in) -> (batch, time', out) with one zero step of padding each side."""
    k = f64(kernel)
    n_in = x.shape[1]
    xp = np.pad(x, ((0, 0), (1, 1), (0, 0)))
    n_out = (n_in + 2 - 3) // stride + 1
    y = np.zeros((x.shape[0], n_out, k.shape[0]))
    for j in range(n_out):
        window = xp[:, j * stride:j * stride + 3, :]  # (batch, 3, in)
        y[:, j, :] = np.einsum('bqc,ocq->bo', window, k)
    if bias is not None:
        y = y + f64(bias)
    return y


def magnitudes(w, hp, padded):
    f, hop = hp['n_fft'], hp['hop']
    n = (len(padded) - f) // hop + 1
    frames = np.stack([padded[j * hop:j * hop + f] for j in range(n)])
    stft = frames @ f64(w['frontend.stft_basis']).T
    b = stft.shape[1] // 2
    return np.sqrt(stft[:, :b] ** 2 + stft[:, b:] ** 2)


def encoder(w, hp, mag):
    x = mag[None]
    for k in range(4):
        x = np.maximum(conv1d(x, w['enc.%d.conv.weight' % k], w['enc.%d.conv.bias' % k], hp['strides'][k]), 0.0)
    return x[0]


def probabilities(w, hp, pcm, n_frames):
    """Probabilities of n_frames consecutive frames from a fresh stream, with the LSTM state of each."""
    frame, ctx_len, h_size = hp['frame'], hp['context'], hp['hidden']
    pcm = f64(pcm)
    tail = np.zeros(ctx_len)
    h = np.zeros(h_size)
    c = np.zeros(h_size)
    w_ih, w_hh = f64(w['lstm.weight_ih']), f64(w['lstm.weight_hh'])
    b = f64(w['lstm.bias_ih']) + f64(w['lstm.bias_hh'])
    head_w, head_b = f64(w['head.weight']), f64(w['head.bias'])[0]
    probs, hs, cs, mags = [], [], [], []
    for i in range(n_frames):
        window = np.concatenate([tail, pcm[i * frame:(i + 1) * frame]])
        tail = window[len(window) - ctx_len:]
        padded = np.pad(window, (0, hp['reflect']), mode='reflect')
        mag = magnitudes(w, hp, padded)
        x = encoder(w, hp, mag).reshape(-1)
        gates = w_ih @ x + w_hh @ h + b
        gi, gf, gg, go = np.split(gates, 4)
        c = sigmoid(gf) * c + sigmoid(gi) * np.tanh(gg)
        h = sigmoid(go) * np.tanh(c)
        probs.append(sigmoid(head_w @ np.maximum(h, 0.0) + head_b))
        hs.append(h)
        cs.append(c)
        mags.append(mag)
    return np.array(probs), np.array(hs), np.array(cs), np.array(mags)


def dense_convolution(w, hp, k, steps, rows):
    """The matrix of convolution layer k over a frame of `steps` time steps of `rows` values each
    (the first `in` of them the layer's channels): column t*rows + c is the layer's response, before
    ReLU and without bias, to a unit input at step t, row c; its rows are step-major."""
    kernel = f64(w['enc.%d.conv.weight' % k])
    c_in = kernel.shape[1]
    n = steps * rows
    units = np.eye(n).reshape(n, steps, rows)[:, :, :c_in]
    y = conv1d(units, kernel, None, hp['strides'][k])  # (n, steps', out)
    return y.reshape(n, -1).T  # (steps' * out, n)
