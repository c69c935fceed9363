/*
 * Decides whether a stored weight matrix can be rearranged into 16-row blocks, does the
 * rearranging, and records the outcome on the tensor that holds it. The format picked by
 * tiling_for selects both the block size in tiled_row_bytes and the writer in tile_rows.
 * mark_tiled then puts format and shape into the tensor's op_params, which is all that
 * tiled_format, tiled_k and tiled_n have to go by later.
 */
#include "kernels/tiled_matrix.h"

#include <ggml-backend.h>

#include <cstring>

#include "kernels/q4k_tiles.h"
#include "kernels/q6k_tiles.h"
#include "kernels/q8_0_tiles.h"

namespace sornak {
namespace {

constexpr int32_t kTiledMark = 0x4c495454;  // "TTIL"

void tile_f16_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst) {
    const auto * in = static_cast<const uint16_t *>(src);
    auto * out = static_cast<uint16_t *>(dst);
    for (int64_t b = block0; b < block1; ++b)
        for (int64_t row = 0; row < kTileRows; ++row) {
            // With k = 4, the value at row 18, column 3 has b = 1 and row = 2: it is read from
            // index 18 * 4 + 3 = 75 and written to 1 * 16 * 4 + 2 + 3 * 16 = 114. Blocks write
            // disjoint ranges of dst, so separate block ranges don't overlap.
            const uint16_t * source = in + (b * kTileRows + row) * k;
            uint16_t * column = out + b * kTileRows * k + row;
            for (int64_t c = 0; c < k; ++c) column[c * kTileRows] = source[c];
        }
}

}  // namespace

// Both (512, 64) and (1, 512, 64) give 512 columns.
int64_t matrix_columns(const ggml_tensor * w) { return w->ne[0] == 1 && ggml_n_dims(w) == 3 ? w->ne[1] : w->ne[0]; }

TiledFormat tiling_for(const ggml_tensor * w) {
    if (!w || !ggml_is_contiguous(w) || w->ne[3] != 1) return TiledFormat::kNone;
    const int64_t k = matrix_columns(w), n = ggml_nelements(w) / k;
    const bool matrix = ggml_n_dims(w) == 2 || (ggml_n_dims(w) == 3 && w->ne[0] == 1);
    // A row count such as 40 would leave a block of 8 rows, and the layout has no partial blocks.
    if (!matrix || n % kTileRows != 0) return TiledFormat::kNone;
    TiledFormat format = TiledFormat::kNone;
    // The two-dimension test keeps the (1, K, N) shape to F16, which has no super-blocks to line
    // up.
    const bool super_blocks = ggml_n_dims(w) == 2 && k % kSuperBlock == 0;
    if (w->type == GGML_TYPE_Q4_K && super_blocks) format = TiledFormat::kQ4K;
    if (w->type == GGML_TYPE_Q6_K && super_blocks) format = TiledFormat::kQ6K;
    if (w->type == GGML_TYPE_Q8_0 && super_blocks) format = TiledFormat::kQ8_0;
    if (w->type == GGML_TYPE_F16) format = TiledFormat::kF16;
    if (format == TiledFormat::kNone) return format;
    // A view's bytes live in its source tensor's buffer, so the source is asked. A tensor without
    // a buffer gives kNone, so this must run after allocation.
    const ggml_tensor * stored = w->view_src ? w->view_src : w;
    if (!stored->buffer || !ggml_backend_buffer_is_host(stored->buffer)) return TiledFormat::kNone;
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(stored->buffer));
    // ggml's CPU buffer types name no device.
    return !dev || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU ? format : TiledFormat::kNone;
}

// The quantised cases divide by kSuperBlock and drop any remainder, relying on the check in
// tiling_for. An F16 block of 512 columns takes 512 * 16 * 2 = 16384 bytes.
size_t tiled_row_bytes(TiledFormat format, int64_t k) {
    switch (format) {
        case TiledFormat::kQ4K:
            return static_cast<size_t>(k / kSuperBlock) * kChunkBytes;
        case TiledFormat::kQ6K:
            return static_cast<size_t>(k / kSuperBlock) * kQ6ChunkBytes;
        case TiledFormat::kQ8_0:
            return static_cast<size_t>(k / kSuperBlock) * kQ8ChunkBytes;
        case TiledFormat::kF16:
            return static_cast<size_t>(k * kTileRows) * sizeof(uint16_t);
        case TiledFormat::kNone:
            break;
    }
    return 0;
}

// kNone matches no branch and leaves dst untouched.
void tile_rows(TiledFormat format, const void * src, int64_t k, int64_t block0, int64_t block1, void * dst) {
    if (format == TiledFormat::kQ4K) q4k_tile_rows(src, k, block0, block1, dst);
    if (format == TiledFormat::kQ6K) q6k_tile_rows(src, k, block0, block1, dst);
    if (format == TiledFormat::kQ8_0) q8_0_tile_rows(src, k, block0, block1, dst);
    if (format == TiledFormat::kF16) tile_f16_rows(src, k, block0, block1, dst);
}

void tile_super_blocks(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst, size_t source_bytes,
                       size_t chunk_bytes, void (*tile)(const uint8_t * source, int row, uint8_t * chunk)) {
    const int64_t per_row = k / kSuperBlock;
    const auto * in = static_cast<const uint8_t *>(src);
    auto * out = static_cast<uint8_t *>(dst);
    for (int64_t b = block0; b < block1; ++b)
        for (int64_t s = 0; s < per_row; ++s) {
            uint8_t * chunk = out + static_cast<size_t>(b * per_row + s) * chunk_bytes;
            // For k = 512 there are two super-blocks per row: block 1, s = 1, row 3 reads source
            // block (16 + 3) * 2 + 1 = 39 and goes into chunk 1 * 2 + 1 = 3.
            for (int row = 0; row < kTileRows; ++row)
                tile(in + static_cast<size_t>((b * kTileRows + row) * per_row + s) * source_bytes, row, chunk);
        }
}

// op_params holds 32-bit integers, so k and n must fit in one each.
void mark_tiled(ggml_tensor * t, TiledFormat format, int64_t k, int64_t n) {
    t->op_params[0] = kTiledMark;
    t->op_params[1] = static_cast<int32_t>(format);
    t->op_params[2] = static_cast<int32_t>(k);
    t->op_params[3] = static_cast<int32_t>(n);
}

TiledFormat tiled_format(const ggml_tensor * t) {
    // A tensor with a real operation keeps that operation's own parameters in op_params, so the
    // mark counts only on an I8 tensor with GGML_OP_NONE.
    if (!t || t->type != GGML_TYPE_I8 || t->op != GGML_OP_NONE || t->op_params[0] != kTiledMark)
        return TiledFormat::kNone;
    return static_cast<TiledFormat>(t->op_params[1]);
}

// Neither getter checks the mark: the values mean something only once tiled_format has returned a
// format other than kNone.
int64_t tiled_k(const ggml_tensor * t) { return t->op_params[2]; }
int64_t tiled_n(const ggml_tensor * t) { return t->op_params[3]; }

}  // namespace sornak
