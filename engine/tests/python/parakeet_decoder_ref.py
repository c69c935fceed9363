"""Greedy parakeet decoders in float64, written from the decoding rules.

Weights arrive as numpy arrays in "rows of inputs" form: a map from A values to B values is a
(B, A) matrix applied as W @ x. Results are packed as a float array whose first row is
[number of tokens, decoding steps, 1 if stopped on the step cap else 0, 0] and whose other rows are
[id, frame, duration, confidence].
"""
import numpy as np


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def activation(name, z):
    if name == 'relu':
        return np.maximum(z, 0.0)
    if name == 'sigmoid':
        return sigmoid(z)
    return np.tanh(z)


def confidence(logits):
    x = np.asarray(logits, dtype=np.float64)
    v = x.size
    if v <= 1:
        return 1.0
    p = np.exp(x - x.max())
    p /= p.sum()
    entropy = -np.sum(p * np.log(p + 1e-10))
    return 1.0 - entropy / np.log(v)


class Transducer:
    def __init__(self, inputs, n_layers, act):
        f = lambda name: np.asarray(inputs[name], dtype=np.float64)
        self.embed = f('embed')  # (V, H)
        self.vocab, self.hidden = self.embed.shape
        self.layers = [(f('wx%d' % l), f('wh%d' % l), f('b%d' % l).reshape(-1)) for l in range(n_layers)]
        self.enc_w, self.enc_b = f('enc_w'), f('enc_b').reshape(-1)
        self.pred_w, self.pred_b = f('pred_w'), f('pred_b').reshape(-1)
        self.out_w, self.out_b = f('out_w'), f('out_b').reshape(-1)
        self.act = act

    def zero_state(self):
        z = [np.zeros(self.hidden) for _ in self.layers]
        return z, [v.copy() for v in z]

    def predict(self, token, h, c):
        H = self.hidden
        u = np.zeros(H) if token < 0 else self.embed[token]
        nh, nc = [], []
        for (wx, wh, b), hl, cl in zip(self.layers, h, c):
            gates = wx @ u + wh @ hl + b
            i, fg, g, o = sigmoid(gates[:H]), sigmoid(gates[H:2 * H]), np.tanh(gates[2 * H:3 * H]), sigmoid(gates[3 * H:])
            cc = fg * cl + i * g
            hh = o * np.tanh(cc)
            nh.append(hh)
            nc.append(cc)
            u = hh
        return nh, nc

    def project(self, enc):
        return np.asarray(enc, dtype=np.float64) @ self.enc_w.T + self.enc_b

    def joint(self, frame, g):
        return self.out_w @ activation(self.act, frame + self.pred_w @ g + self.pred_b) + self.out_b


def pack(tokens, steps, capped):
    rows = [[len(tokens), steps, 1.0 if capped else 0.0, 0.0]] + [list(t) for t in tokens]
    return np.array(rows, dtype=np.float64)


def tdt(model, enc, durations, max_symbols, global_budget):
    """A blank of duration 0 is simply repeated, one step at a time, until the frame's limit."""
    proj = model.project(enc)
    T, V, blank = proj.shape[0], model.vocab, model.vocab - 1
    durations = [int(d) for d in np.asarray(durations).reshape(-1)]
    nd = len(durations)
    cap = 16 * T + 1024
    h, c = model.zero_state()
    last, pred = -1, None
    t = steps = s = 0
    budget = max_symbols * T
    tokens, capped = [], False
    while t < T:
        if steps >= cap:
            capped = True
            break
        if global_budget and budget < 1:
            break
        if pred is None:
            pred = model.predict(last, h, c)
        logits = model.joint(proj[t], pred[0][-1])
        k = int(np.argmax(logits[:V]))
        d = durations[int(np.argmax(logits[V:V + nd]))] if nd >= 2 else durations[0]
        if k != blank:
            tokens.append((k, t, d, confidence(logits[:V])))
            h, c = pred
            last, pred = k, None
        steps += 1
        if global_budget:
            t += 1 if (k == blank and d == 0) else d
            budget -= 1
        elif d > 0:
            t, s = t + d, 0
        elif max_symbols >= 1 and s + 1 >= max_symbols:
            t, s = t + 1, 0
        else:
            s += 1
    return pack(tokens, steps, capped)


def rnnt(model, enc, max_symbols, state=None, last=-1, frame_offset=0):
    """Returns the packed tokens and the final (h, c, last token)."""
    proj = model.project(enc)
    T, V, blank = proj.shape[0], model.vocab, model.vocab - 1
    cap = 16 * T + 1024
    h, c = state if state is not None else model.zero_state()
    pred = None
    t = steps = n = 0
    tokens = []
    while t < T:
        if pred is None:
            pred = model.predict(last, h, c)
        logits = model.joint(proj[t], pred[0][-1])
        steps += 1
        k = int(np.argmax(logits[:V]))
        if k == blank:
            t, n = t + 1, 0
        else:
            tokens.append((k, frame_offset + t, 1, confidence(logits[:V])))
            h, c = pred
            last, pred = k, None
            n += 1
            if max_symbols >= 1 and n >= max_symbols:
                t, n = t + 1, 0
        if steps >= cap:
            break
    return pack(tokens, steps, t < T), (h, c, last)


def ctc(enc, weight, bias):
    logits = np.asarray(enc, dtype=np.float64) @ np.asarray(weight, dtype=np.float64).T + np.asarray(bias).reshape(-1)
    m = logits.max(axis=1, keepdims=True)
    logp = logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))
    blank = logits.shape[1] - 1
    tokens, prev = [], -1
    for j, row in enumerate(logp):
        k = int(np.argmax(row))
        if k != prev and k != blank:
            tokens.append((k, j, 1, float(np.exp(row[k]))))
        prev = k
    return pack(tokens, logits.shape[0], False), logp
