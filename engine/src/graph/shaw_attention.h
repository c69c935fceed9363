// Self-attention computed independently inside fixed-size blocks of frames, with Shaw relative
// positions: one learned vector per relative distance (query index minus key index), looked up
// from a table. The encoders pad their frames to whole blocks and call the builder once per
// layer; the residual add is theirs. Shapes are ggml order (ne0 fastest).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace sornak {

struct ShawAttnWeights {
    ggml_tensor * norm_w = nullptr;   // [d]
    ggml_tensor * norm_b = nullptr;   // [d], may be null
    ggml_tensor * q_w = nullptr;      // [d, H × dk]
    ggml_tensor * kv_w = nullptr;     // [d, 2 × H × dk]: keys in the first half of the outputs, values in the second
    ggml_tensor * rel_pos = nullptr;  // [dk, distances]
    ggml_tensor * out_w = nullptr;    // [H × dk, d]
    ggml_tensor * out_b = nullptr;    // [d], may be null
};

namespace granite_conformer {

// Block count in the high 32 bits, block length in the low 32, as shaw_block_attn takes them.
constexpr uint64_t pack_blocks(int32_t n_blocks, int32_t block) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(n_blocks)) << 32) | static_cast<uint32_t>(block);
}

// x (d, T, B) → (d, T, B), or null (logged) when the frames do not fill n_blocks blocks and no
// zero_pad (d, n_blocks × c − T, B) is given. Each frame attends to the frames of its own block:
// softmax((q_i · k_j + q_i · R_ij) / √dk + mask) with the block mask (c, c, 1, n_blocks × B) or
// (c, c, n_blocks × B), keys fastest. R_ij, the table row of the pair, comes from `row_index`
// (I32 [2c − 1], entry k the row of distance c − 1 − k, as relative_rows fills it) or, without
// one, from `pair_index` (I32 [c × c], entry i × c + j the row of query i and key j, as pair_rows
// fills it).
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * pair_index,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int n_heads, int dk, float eps,
                              uint64_t blocks, int64_t t, ggml_tensor * row_index);

// The relative shift: t (n, q, h, g) with one zero prepended to every row, viewed as (q, n + 1),
// its first row dropped and viewed back as (n, q, h, g). Row i of the result starts with the
// entries c − 1 − i … of row i of t (for n = 2c − 1, q = c).
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * t);

// The table rows of the 2c − 1 distances c − 1 … −(c − 1), around the centre row max_pos:
// max_pos + clamp(c − 1 − k, −c, c).
std::vector<int32_t> relative_rows(int32_t c, int32_t max_pos);

// The table row of every (query i, key j) pair of a block at i × c + j: max_pos + clamp(i − j, −c, c).
std::vector<int32_t> pair_rows(int32_t c, int32_t max_pos);

}  // namespace granite_conformer
}  // namespace sornak
