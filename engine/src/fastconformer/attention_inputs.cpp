/*
 * Computes the numbers the encoder's attention reads from the host: sines and cosines of relative
 * positions, and masks saying which keys each query may use. The two windowed masks share one
 * template that walks chunks, queries and slots, and differ only in the visibility test they pass
 * in. The graph-level functions at the end take sizes from the graph's tensors and the context
 * from the hyperparameters, choose the matching filler, and repeat windowed masks over a batch.
 */
#include "fastconformer/attention_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sornak::fastconformer {

namespace {

constexpr float kNegLn10000 = -9.2103405f;

// Products are formed in int64_t before this conversion, so large tables do not overflow int.
size_t at(int64_t i) { return static_cast<size_t>(i); }

// (w, u, 1, n_chunks) over T frames, n_chunks = ceil(T / u): query j of chunk k sees slot s when
// sees(k, j, s); a padding query (at or past `attended`) sees slot 0 only, so its row stays finite.
template <typename Sees>
void window_mask(std::vector<float> & mask, int t, int attended, int u, int w, Sees sees) {
    // Rounding up gives the last chunk padding queries: 10 frames in chunks of 4 make 3 chunks,
    // and queries 2 and 3 of the last one have no frame.
    const int n_chunks = (t + u - 1) / u;
    mask.assign(at(int64_t{w} * u * n_chunks), -INFINITY);
    for (int k = 0; k < n_chunks; ++k)
        for (int j = 0; j < u; ++j) {
            float * row = &mask[at((int64_t{k} * u + j) * w)];
            if (k * u + j >= attended) {
                row[0] = 0.0f;
                continue;
            }
            for (int s = 0; s < w; ++s)
                if (sees(k, j, s)) row[s] = 0.0f;
        }
}

}  // namespace

// Positions fall as rows rise: 5 rows with centre 2 stand for 2, 1, 0, −1, −2. For d = 4 the
// frequencies are about 1 and 0.01.
void fill_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int d, int rows, int centre) {
    const int half = d / 2;
    inv_freq.resize(at(half));
    for (int j = 0; j < half; ++j) inv_freq[at(j)] = std::exp(kNegLn10000 / static_cast<float>(d) * (2.0f * j));
    table.assign(at(int64_t{d} * rows), 0.0f);
    for (int r = 0; r < rows; ++r) {
        const float p = static_cast<float>(centre - r);
        float * row = &table[at(int64_t{r} * d)];
        for (int j = 0; j < half; ++j) {
            const float a = p * inv_freq[at(j)];
            row[2 * j] = std::sin(a);
            row[2 * j + 1] = std::cos(a);
        }
    }
}

void full_chunk_mask(std::vector<float> & mask, int t, int left, int right) {
    if (right < 0) {  // unlimited right context: one chunk holds the whole sequence
        mask.assign(at(int64_t{t} * t), 0.0f);
        return;
    }
    mask.assign(at(int64_t{t} * t), -INFINITY);
    const int c = right + 1;
    for (int i = 0; i < t; ++i) {
        const int k = i / c;
        // A negative left context is unlimited: every earlier chunk is visible.
        const int lo = left < 0 ? 0 : std::max(k - left / c, 0) * c, hi = std::min((k + 1) * c, t);
        float * row = &mask[at(int64_t{i} * t)];
        for (int j = lo; j < hi; ++j) row[j] = 0.0f;
    }
}

// `n_l` counts chunks, not frames. With c = 4 and n_l = 2 a window has 12 slots; in chunk 0 slots
// 0 to 7 fall before the audio and stay blocked, and slots 8 to 11 are frames 0 to 3.
void chunked_window_mask(std::vector<float> & mask, int t, int c, int n_l, int attended) {
    const int a = attended < 0 ? t : std::min(attended, t);
    window_mask(mask, t, a, c, c * (n_l + 1), [&](int k, int, int slot) {
        const int f = (k - n_l) * c + slot;
        return f >= 0 && f < a;
    });
}

// The visible band moves one slot per query. With u = 4, left = 2 and right = 1, chunk 1 starts at
// frame 2: query 0 (frame 4) sees slots 0 to 3, frames 2 to 5, and query 3 (frame 7) sees slots 3
// to 6, frames 5 to 8.
void local_window_mask(std::vector<float> & mask, int t, int u, int left, int right, int attended) {
    const int a = attended < 0 ? t : std::min(attended, t);
    window_mask(mask, t, a, u, left + right + u, [&](int k, int j, int slot) {
        const int f = k * u - left + slot;
        return slot >= j && slot <= j + left + right && f >= 0 && f < a;
    });
}

int pos_table_centre(const EncoderGraph & g, const EncoderHparams & hp) {
    // This is the distance from slot 0 to the chunk's last query: chunk 4 with left 2 gives 5.
    if (g.window_chunk > 0) return g.window_chunk + g.window_left - 1;
    if (g.limited_context_table) return hp.att_context_left;
    // A table of 2T − 1 rows gives T − 1, so 199 rows have their centre at 99.
    return static_cast<int>((g.pos_emb_in->ne[1] - 1) / 2);
}

void fill_encoder_pos_table(const EncoderGraph & g, const EncoderHparams & hp, std::vector<float> & table,
                            std::vector<float> & inv_freq) {
    fill_pos_table(table, inv_freq, static_cast<int>(g.pos_emb_in->ne[0]), static_cast<int>(g.pos_emb_in->ne[1]),
                   pos_table_centre(g, hp));
}

void fill_encoder_chunk_mask(const EncoderGraph & g, const EncoderHparams & hp, int t, std::vector<float> & mask,
                             const std::vector<int32_t> & attended) {
    const ggml_tensor * m = g.chunk_mask_in;
    // Without windows a single T × T mask is made and `attended` is not consulted.
    if (g.window_chunk <= 0) {
        full_chunk_mask(mask, t, hp.att_context_left, hp.att_context_right);
        return;
    }
    const int u = g.window_chunk;
    const auto windows = [&](std::vector<float> & out, int a) {
        if (hp.att_context_style == kAttChunkedLimited)
            chunked_window_mask(out, t, u, hp.att_context_left / u, a);
        else
            local_window_mask(out, t, u, hp.att_context_left, hp.att_context_right, a);
    };
    // The lower bound of 1 keeps frame 0 visible and stops a negative length from being read as
    // "all frames".
    windows(mask, attended.empty() ? -1 : std::max(attended.front(), 1));
    // `one` is the size of a single utterance's mask, and the tensor's element count tells how
    // many follow. Utterances without an entry in `attended` get a copy of the first one's mask.
    const size_t one = mask.size(), total = static_cast<size_t>(ggml_nelements(m));
    mask.resize(std::max(total, one));
    std::vector<float> other;
    for (size_t at = one, b = 1; at + one <= total; at += one, ++b) {
        if (b < attended.size()) {
            windows(other, std::max(attended[b], 1));
            std::copy_n(other.begin(), one, mask.begin() + static_cast<ptrdiff_t>(at));
        } else {
            std::copy_n(mask.begin(), one, mask.begin() + static_cast<ptrdiff_t>(at));
        }
    }
}

}  // namespace sornak::fastconformer
