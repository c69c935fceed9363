/*
 * Lays out prompt inputs as flat host arrays and copies them into a batched prefill graph. The
 * batched builder is made from the single-prompt helpers: positions and mask are built once and
 * shared, while each sequence's audio rows are computed apart and copied into its block of T
 * slots. The arrays must be built with the T, hidden size and batch size of the graph they are
 * uploaded to.
 */
#include "decode/lm_prompt_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

namespace sornak {

// A negative n gives an empty vector.
std::vector<int32_t> prompt_positions(int32_t n) {
    std::vector<int32_t> p(static_cast<size_t>(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = i;
    return p;
}

// Row i gets i + 1 zeros from its start, so n = 3 opens 1, 2 and 3 columns and leaves the rest at
// −∞.
std::vector<ggml_fp16_t> prompt_causal_mask(int32_t n) {
    const size_t w = static_cast<size_t>(std::max(n, 0));
    std::vector<ggml_fp16_t> mask(w * w, ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < w; ++i)
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * w), i + 1, ggml_fp32_to_fp16(0.0f));
    return mask;
}

// Audio row k always comes from the k-th block of `audio`, so entries outside the requested range
// are skipped without shifting the others. With first 4 and count 4, position 6 lands in row 2 and
// position 9 is ignored. Null audio leaves every row as text: dense 0, keep 1.
PromptAudioRows prompt_audio_rows(int64_t hidden, const std::vector<int64_t> & audio_positions, const float * audio,
                                  int64_t first, int64_t count) {
    PromptAudioRows rows;
    const size_t h = static_cast<size_t>(std::max<int64_t>(hidden, 0)),
                 n = static_cast<size_t>(std::max<int64_t>(count, 0));
    rows.dense.assign(n * h, 0.0f);
    rows.keep.assign(n, 1.0f);
    if (!audio) return rows;
    for (size_t k = 0; k < audio_positions.size(); ++k) {
        const int64_t at = audio_positions[k] - first;
        if (at < 0 || at >= count) continue;
        std::copy_n(audio + k * h, h, rows.dense.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(at) * h));
        rows.keep[static_cast<size_t>(at)] = 0.0f;
    }
    return rows;
}

BatchedPrefillInputs batched_prefill_inputs(int64_t hidden, int32_t t, const std::vector<PrefillSequence> & sequences) {
    BatchedPrefillInputs in;
    const size_t n = sequences.size(), width = static_cast<size_t>(std::max(t, 0)), h = static_cast<size_t>(hidden);
    const size_t slots = width * n;
    in.ids.assign(slots, 0);
    in.audio_dense.assign(slots * h, 0.0f);
    in.keep_mask.assign(slots, 1.0f);
    in.kv_idx.resize(slots);
    in.last_idx.assign(n, 0);
    in.positions = prompt_positions(t);
    // One mask serves all sequences because padding sits on the right: a real slot only looks at
    // earlier slots, so it never sees padding.
    in.mask = prompt_causal_mask(t);
    for (size_t i = 0; i < n; ++i) {
        const size_t base = i * width;
        // Cache rows are filled before the skip below, so a sequence without a prompt still has
        // distinct, valid rows. They restart at 0 for each sequence.
        for (size_t j = 0; j < width; ++j) in.kv_idx[base + j] = static_cast<int64_t>(j);
        const PrefillSequence & s = sequences[i];
        if (!s.prompt || s.prompt->empty()) continue;
        const size_t len = std::min(s.prompt->size(), width);
        std::copy_n(s.prompt->begin(), len, in.ids.begin() + static_cast<std::ptrdiff_t>(base));
        // The index counts within the sequence, not over the flat slots: a prompt of 5 tokens
        // gives 4 whichever sequence it is. A prompt cut to T gives T − 1.
        in.last_idx[i] = static_cast<int32_t>(len) - 1;
        if (!s.audio || !s.audio_positions) continue;
        const PromptAudioRows rows = prompt_audio_rows(hidden, *s.audio_positions, s.audio, 0, t);
        std::copy(rows.dense.begin(), rows.dense.end(), in.audio_dense.begin() + static_cast<std::ptrdiff_t>(base * h));
        std::copy(rows.keep.begin(), rows.keep.end(), in.keep_mask.begin() + static_cast<std::ptrdiff_t>(base));
    }
    return in;
}

// The graph must be allocated first. Byte counts come from the tensors, so each array must hold at
// least as much as its tensor.
void upload_batched_prefill(const DecoderBatchedPrefillGraph & g, const BatchedPrefillInputs & in) {
    ggml_backend_tensor_set(g.ids, in.ids.data(), 0, ggml_nbytes(g.ids));
    ggml_backend_tensor_set(g.audio_dense, in.audio_dense.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, in.keep_mask.data(), 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.positions, in.positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, in.mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_idx, in.kv_idx.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.last_idx, in.last_idx.data(), 0, ggml_nbytes(g.last_idx));
}

}  // namespace sornak
