"""Speaker cache of the streaming diarizer, written from its formulas: FIFO to cache moves, the
running silence embedding and the per-speaker compression."""
import numpy as np

LN2 = np.float32(0.6931472)
F32 = np.float32


class Settings:
    def __init__(self, a):
        (self.fifo_len, self.spkcache_len, self.update_period, self.slots, self.silence_threshold,
         self.score_floor, self.recent_boost, self.double_rate, self.single_rate, self.positive_rate) = [
            float(v) for v in a]
        for f in ("fifo_len", "spkcache_len", "update_period", "slots"):
            setattr(self, f, int(getattr(self, f)))


def boost(scores, k, scale):
    n, S = scores.shape
    if k <= 0 or n <= 0:
        return
    for s in range(S):
        order = sorted(range(n), key=lambda t: (-scores[t, s], t))
        for t in order[:min(k, n)]:
            scores[t, s] = F32(scores[t, s] + F32(scale) * LN2)


def compress(emb, P, silence, st):
    n, S = P.shape
    q = F32(st.spkcache_len // S - st.slots)
    floor = F32(st.score_floor)
    sc = np.zeros((n, S), dtype=np.float32)
    for t in range(n):
        base = F32(0)
        for j in range(S):
            base = F32(base + np.log(max(F32(1) - P[t, j], floor), dtype=np.float32))
        for s in range(S):
            v = P[t, s]
            sc[t, s] = (np.log(max(v, floor), dtype=np.float32) - np.log(max(F32(1) - v, floor), dtype=np.float32)
                        + base + LN2)
            if not v > 0.5:
                sc[t, s] = -np.inf
    quota = int(np.floor(F32(st.positive_rate) * q))
    for s in range(S):
        if np.sum(sc[:, s] > 0) >= quota:
            weak = (P[:, s] > 0.5) & ~(sc[:, s] > 0)
            sc[weak, s] = -np.inf
    if S > 0 and st.recent_boost > 0 and st.spkcache_len < n:
        sc[st.spkcache_len:, :] += F32(st.recent_boost)
    boost(sc, int(np.floor(F32(st.double_rate) * q)), 2)
    boost(sc, int(np.floor(F32(st.single_rate) * q)), 1)
    R = n + st.slots
    full = np.full((R, S), np.inf, dtype=np.float32)
    full[:n] = sc
    flat = full.T.reshape(-1)  # x = s * R + t
    order = sorted(range(R * S), key=lambda x: (-flat[x], x))
    k = min(st.spkcache_len, R * S)
    chosen = [99999 if flat[x] == -np.inf else x for x in order[:k]] + [99999] * (st.spkcache_len - k)
    chosen.sort()
    new_emb, new_p = [], []
    for x in chosen:
        t = x % R
        if x == 99999 or t >= n:
            new_emb.append(silence.copy())
            new_p.append(np.zeros(S, dtype=np.float32))
        else:
            new_emb.append(emb[t])
            new_p.append(P[t])
    return np.array(new_emb, dtype=np.float32), np.array(new_p, dtype=np.float32)


def stream(chunks, infer, settings, lc, rc):
    """chunks: list of (F, d) embeddings; infer: function(K, L, chunk index) -> (K + L + F, S) probabilities."""
    st = Settings(settings)
    d = chunks[0].shape[1]
    cache, cache_p, valid = np.zeros((0, d), np.float32), None, False
    fifo, fifo_p = np.zeros((0, d), np.float32), None
    silence, count = np.zeros(d, np.float32), 0
    out = []
    for i, emb in enumerate(chunks):
        K, L, F = len(cache), len(fifo), len(emb)
        P = infer(K, L, i)
        S = P.shape[1]
        fifo_p = P[K:K + L]
        m = F - lc - rc
        chunk_p = P[K + L + lc:K + L + lc + m]
        fifo = np.concatenate([fifo, emb[lc:F - rc]])
        fifo_p = np.concatenate([fifo_p, chunk_p])
        if len(fifo) > st.fifo_len:
            pop = min(max(len(fifo) - st.fifo_len, st.update_period), len(fifo))
            silent = [t for t in range(pop) if fifo_p[t].sum(dtype=np.float32) < F32(st.silence_threshold)]
            if silent:
                new = count + len(silent)
                silence = ((fifo[silent].sum(axis=0, dtype=np.float32) + silence * F32(count)) / F32(max(new, 1))
                           ).astype(np.float32)
                count = new
            popped, popped_p = fifo[:pop], fifo_p[:pop]
            fifo, fifo_p = fifo[pop:], fifo_p[pop:]
            cache = np.concatenate([cache, popped])
            if valid:
                cache_p = np.concatenate([cache_p, popped_p])
            if len(cache) > st.spkcache_len:
                if not valid:
                    cache_p = np.concatenate([P[:K], popped_p])
                    valid = True
                cache, cache_p = compress(cache, cache_p, silence, st)
        out.append(chunk_p)
    return cache, cache_p, silence, np.concatenate(out), len(fifo)
