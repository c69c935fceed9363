"""Reference ECAPA-TDNN language identifier in float64, written from the formulas.

Weights come under their model-file names in numpy order (the reverse of ggml's): a linear
"….weight" is (out, in), a convolution kernel (taps, out, in). Activations are (channels, time).
Convolutions pad by reflection (no repeated edge frame) so that every output keeps its frame.
Network: TDNN input layer, three SE-Res2Net blocks with residuals, aggregation of the three block
outputs, attentive statistics pooling, embedding, a two-layer classifier with leaky ReLUs.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frontend_ref  # noqa: E402


def f64(x):
    return np.asarray(x, dtype=np.float64)


def relu(x):
    return np.maximum(x, 0.0)


def leaky(x, slope):
    return np.where(x >= 0.0, x, slope * x)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def norm(w, prefix, x):
    """The folded batch norm of `prefix`, per channel (rows)."""
    return x * f64(w[prefix + ".bn.scale"])[:, None] + f64(w[prefix + ".bn.shift"])[:, None]


def conv1d(x, kernel, bias, dilation):
    """Same-length convolution of x (C_in, T) with a (K, C_out, C_in) kernel over reflected edges."""
    kernel = f64(kernel)
    k = kernel.shape[0]
    pad = dilation * (k - 1) // 2
    t = x.shape[1]
    xp = np.pad(x, ((0, 0), (pad, pad)), mode="reflect")
    y = sum(kernel[q] @ xp[:, q * dilation:q * dilation + t] for q in range(k))
    return y + f64(bias)[:, None]


def tdnn(w, prefix, x):
    y = f64(w[prefix + ".weight"]) @ x + f64(w[prefix + ".bias"])[:, None]
    return norm(w, prefix, relu(y))


def se_res2net_block(w, i, x, kernel, dilation, scale=8):
    p = "blk.%d" % i
    u = tdnn(w, p + ".tdnn1", x)
    chunks = np.split(u, scale, axis=0)
    outs = [chunks[0]]
    prev = None
    for v in range(1, scale):
        inp = chunks[v] if prev is None else chunks[v] + prev
        b = "%s.res2.%d" % (p, v - 1)
        prev = norm(w, b, relu(conv1d(inp, w[b + ".conv.weight"], w[b + ".conv.bias"], dilation)))
        outs.append(prev)
    res2 = np.concatenate(outs, axis=0)
    y = tdnn(w, p + ".tdnn2", res2)
    s = y.mean(axis=1)
    z = relu(f64(w[p + ".se.c1.weight"]) @ s + f64(w[p + ".se.c1.bias"]))
    e = sigmoid(f64(w[p + ".se.c2.weight"]) @ z + f64(w[p + ".se.c2.bias"]))
    se = y * e[:, None]
    return {"tdnn1": u, "res2": res2, "se": se, "out": se + x}


def attentive_pooling(w, h, eps):
    """Mean and deviation of h (M, T) over time, weighted by a softmax attention per channel."""
    t = h.shape[1]
    mu = h.mean(axis=1)
    sd = np.sqrt(np.clip(((h - mu[:, None]) ** 2).mean(axis=1), eps, None))
    stacked = np.concatenate([h, np.repeat(mu[:, None], t, axis=1), np.repeat(sd[:, None], t, axis=1)], axis=0)
    weight = np.concatenate([f64(w["asp.tdnn.x.weight"]), f64(w["asp.tdnn.mean.weight"]),
                             f64(w["asp.tdnn.std.weight"])], axis=1)
    a = weight @ stacked + f64(w["asp.tdnn.bias"])[:, None]
    a = np.tanh(norm(w, "asp.tdnn", relu(a)))
    logits = f64(w["asp.attn.weight"]) @ a + f64(w["asp.attn.bias"])[:, None]
    alpha = np.exp(logits - logits.max(axis=1, keepdims=True))
    alpha /= alpha.sum(axis=1, keepdims=True)
    mean = (alpha * h).sum(axis=1)
    dev = np.sqrt(np.clip((alpha * (h - mean[:, None]) ** 2).sum(axis=1), eps, None))
    return logits, np.concatenate([mean, dev])


def network(w, hp, feats):
    """Every stage of the network for features (N, T); 'logits' holds one value per label."""
    k, d = hp["kernel_sizes"], hp["dilations"]
    out = {}
    x = norm(w, "blk.0", relu(conv1d(f64(feats), w["blk.0.conv.weight"], w["blk.0.conv.bias"], d[0])))
    out["blk0"] = x
    ys = []
    for i in (1, 2, 3):
        b = se_res2net_block(w, i, x, k[i], d[i])
        out["blk%d" % i] = b
        x = b["out"]
        ys.append(x)
    h = f64(w["mfa.w1.weight"]) @ ys[0] + f64(w["mfa.w2.weight"]) @ ys[1] + f64(w["mfa.w3.weight"]) @ ys[2]
    h = norm(w, "mfa", relu(h + f64(w["mfa.bias"])[:, None]))
    out["mfa"] = h
    out["attn_logits"], out["pooled"] = attentive_pooling(w, h, hp["asp_eps"])
    emb = f64(w["fc.weight"]) @ out["pooled"] + f64(w["fc.bias"])
    out["emb"] = emb
    slope = hp["slope"]
    hidden = leaky(f64(w["cls.l1.weight"]) @ leaky(emb, slope) + f64(w["cls.l1.bias"]), slope)
    out["hidden"] = hidden
    out["logits"] = f64(w["cls.out.weight"]) @ hidden + f64(w["cls.out.bias"])
    return out


def features(w, hp, pcm):
    """Log-mel features (N, T) of the samples with the model file's own filter bank."""
    return frontend_ref.log_mel(pcm, sample_rate=16000, n_mels=hp["num_mels"], n_fft=hp["n_fft"],
                                win_length=hp["win_length"], hop_length=hp["hop_length"], pre_emphasis=0.0,
                                pad_mode=hp["pad_mode"], window_kind=hp["window"], normalize=hp["normalize"],
                                bank=f64(w["frontend.mel_filterbank"]), log_floor=hp["log_floor"],
                                top_db=hp["top_db"])


def q8_0_to_f16(raw):
    """Q8_0 blocks (a little-endian half scale, then 32 signed bytes) widened to float16 values."""
    blocks = np.frombuffer(np.asarray(raw).astype(np.uint8).tobytes(), dtype=[("d", "<f2"), ("q", "i1", 32)])
    values = blocks["d"].astype(np.float32)[:, None] * blocks["q"].astype(np.float32)
    return values.reshape(-1).astype(np.float16)
