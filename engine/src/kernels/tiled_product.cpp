#include "kernels/tiled_product.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/cpu_features.h"
#include "kernels/custom_op.h"
#include "kernels/f16_kernels.h"
#include "kernels/int8_kernels.h"
#include "kernels/tiled_matrix.h"

namespace sornak {
namespace {

// Input rows kept hot in the second-level cache while every block of output rows passes over them.
constexpr size_t kPanelBytes = 192 * 1024;

// Pieces of a product per thread, at the least, before they are made larger: a thread that takes
// the last piece holds up the others for up to one piece.
constexpr int64_t kPiecesPerThread = 4;

// The quantised rows of an int8 product carry, past their padding rows, the count of the product's
// work claimed so far (work_claims' count, without a node of its own): the quantisation sets it to
// zero, and the product's threads take (panel, blocks) pieces from it until none is left. A thread
// the system stops or slows then holds up one piece, not a fixed share of the product, which the
// others would wait for at its end.
constexpr size_t kClaimAlign = 64;

size_t claim_offset(int64_t padded_rows, size_t row_bytes) {
    return (static_cast<size_t>(padded_rows) * row_bytes + kClaimAlign - 1) / kClaimAlign * kClaimAlign;
}

// Rows past the padding that hold the claim counter, aligned, whatever the row size.
int64_t claim_rows(int64_t padded_rows, size_t row_bytes) {
    const size_t end = claim_offset(padded_rows, row_bytes) + sizeof(std::atomic<int64_t>);
    const size_t past = end - static_cast<size_t>(padded_rows) * row_bytes;
    return static_cast<int64_t>((past + row_bytes - 1) / row_bytes);
}

void * claims_at(const ggml_tensor * quantised, int64_t padded_rows) {
    return static_cast<uint8_t *>(quantised->data) + claim_offset(padded_rows, quantised->nb[1]);
}

void quantize(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], rows = ggml_nrows(x);
    auto * out = static_cast<uint8_t *>(dst->data);
    const int64_t padded = int8_padded_rows(rows);
    // The padding rows are read by whole-tile loads: zero rather than whatever the buffer held.
    if (ith == nth - 1) std::memset(out + rows * dst->nb[1], 0, (padded - rows) * dst->nb[1]);
    if (ith == 0) start_claims(claims_at(dst, padded));
    const auto [r0, r1] = thread_share(rows, ith, nth);
    if (r0 >= r1) return;
    int8_quantize_rows(static_cast<const float *>(x->data) + r0 * k, k, k, r1 - r0,
                       out + static_cast<size_t>(r0) * dst->nb[1]);
}

// Work goes panel by panel of input rows and block by block of 16 outputs, over the panel's tiles
// of input rows: the block's weights stay in the first-level cache across its tiles, the panel's
// rows in the second.
void product(ggml_tensor * dst, int, int nth, void * user_data) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const ggml_tensor * bias = dst->src[2];
    const ggml_tensor * residual = dst->src[3];
    const auto scale = from_op_word<float>(user_data);  // of w·x + b before the residual
    const TiledFormat format = tiled_format(w);
    // The quantised rows are padded: the output has the rows.
    const int64_t k = tiled_k(w), n = tiled_n(w), rows = ggml_nrows(dst);
    // A tile multiply costs as much for one row as for a whole tile: fewer rows take the 512-bit
    // dot products instead.
    const Int8Path path = int8_path();
    const Int8TileKernels int8 =
        int8_tile_kernels(path == Int8Path::kAmxInt8 && rows < kAmxTileRows ? Int8Path::kAvx512Vnni : path);
    const F16TileKernel f16 = f16_tile_kernel(path);
    const bool int8_format = format != TiledFormat::kF16;
    const size_t x_stride = x->nb[1];
    const int64_t blocks = n / kTileRows;
    const auto panel_tiles_of = [&](int tile) {
        return std::max<int64_t>(1, static_cast<int64_t>(kPanelBytes / (x_stride * tile)));
    };
    const auto pieces_of = [&](int tile, int span) {
        const int64_t tiles = (rows + tile - 1) / tile, panel_tiles = panel_tiles_of(tile);
        return (tiles + panel_tiles - 1) / panel_tiles * ((blocks + span - 1) / span);
    };
    // Where the path has them, a piece takes two blocks of outputs at once (the last alone when
    // their count is odd), in tiles of the pair products' rows; unless that leaves too few pieces
    // for the threads to end together.
    const int pair_rows = int8_format ? int8.pair_rows : f16.pair_rows;
    const bool pairs = pair_rows > 0 && pieces_of(pair_rows, 2) >= kPiecesPerThread * nth;
    const int span = pairs ? 2 : 1;
    const int tile = pairs ? pair_rows : int8_format ? int8.rows : f16.rows;
    const int64_t tiles = (rows + tile - 1) / tile, panel_tiles = panel_tiles_of(tile);
    const Int8TileProduct int8_product = int8.product(format);
    const Int8PairProduct int8_pair = int8.pair(format);
    const auto * weights = static_cast<const uint8_t *>(w->data);
    const auto * inputs = static_cast<const uint8_t *>(x->data);
    const float * b = bias ? static_cast<const float *>(bias->data) : nullptr;
    const float * add = residual ? static_cast<const float *>(residual->data) : nullptr;
    auto * out = static_cast<float *>(dst->data);
    // Tile t of input rows times `count_blocks` blocks of outputs from `block`.
    const auto product_tile = [&](int64_t block, int count_blocks, int64_t t) {
        const int64_t r0 = t * tile;
        const int count = static_cast<int>(std::min<int64_t>(tile, rows - r0));
        const uint8_t * tile_row = weights + static_cast<size_t>(block) * w->nb[1];
        const uint8_t * first = inputs + static_cast<size_t>(r0) * x_stride;
        float * target = out + r0 * n + block * kTileRows;
        const TileFinish finish{b ? b + block * kTileRows : nullptr, add ? add + r0 * n + block * kTileRows : nullptr,
                                scale};
        if (count_blocks == 2 && int8_format)
            int8_pair(tile_row, w->nb[1], k, first, x_stride, count, target, n, finish);
        else if (count_blocks == 2)
            f16.pair(tile_row, w->nb[1], k, first, x_stride, count, target, n, finish);
        else if (int8_format)
            int8_product(tile_row, k, first, x_stride, count, target, n, finish);
        else
            f16.product(tile_row, k, first, x_stride, count, target, n, finish);
    };
    // A piece is one span of blocks of outputs over one panel's tiles.
    const int64_t spans = (blocks + span - 1) / span, pieces = pieces_of(tile, span);
    const auto piece = [&](int64_t p) {
        const int64_t panel = p / spans, t0 = panel * panel_tiles, t1 = std::min(tiles, t0 + panel_tiles);
        const int64_t block = p % spans * span;
        const int count_blocks = static_cast<int>(std::min<int64_t>(span, blocks - block));
        for (int64_t t = t0; t < t1; ++t) product_tile(block, count_blocks, t);
    };
    // F16 rows come unquantised: their count is a node of its own.
    std::atomic<int64_t> & claims = int8_format
                                        ? *static_cast<std::atomic<int64_t> *>(claims_at(x, int8_padded_rows(rows)))
                                        : claims_in(dst->src[4]);
    if (int8_format && int8.begin) int8.begin(format);
    for (int64_t p = claim_piece(claims); p < pieces; p = claim_piece(claims)) piece(p);
    if (int8_format && int8.end) int8.end();
}

}  // namespace

ggml_tensor * tiled_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                            ggml_tensor * residual, float scale) {
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t k = tiled_k(w), n = tiled_n(w), rows = ggml_nrows(x);
    GGML_ASSERT(x->ne[0] == k);
    ggml_tensor * input = x;
    if (tiled_format(w) != TiledFormat::kF16) {
        const size_t row_bytes = int8_activation_row_bytes(k);
        const int64_t padded = int8_padded_rows(rows);
        input =
            ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(row_bytes), padded + claim_rows(padded, row_bytes),
                           1, 1, &x, 1, &quantize, GGML_N_TASKS_MAX, nullptr);
    }
    const bool fused_bias = !b || dense_f32(b, n);
    const bool fused_residual = residual && fused_bias && dense_f32(residual, n * rows) && residual->ne[0] == n;
    // An F16 product's piece count comes last, after the bias and residual it may go without.
    const bool f16 = tiled_format(w) == TiledFormat::kF16;
    ggml_tensor * args[5] = {w, input, b && fused_bias ? b : nullptr, fused_residual ? residual : nullptr,
                             f16 ? work_claims(ctx) : nullptr};
    const int n_args = f16 ? 5 : fused_residual ? 4 : (b && fused_bias) ? 3 : 2;
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, n, x->ne[1], x->ne[2], x->ne[3], args, n_args, &product,
                                     GGML_N_TASKS_MAX, to_op_word(fused_residual ? scale : 1.0f));
    if (b && !fused_bias) y = ggml_add(ctx, y, b);
    if (!residual || fused_residual) return y;
    return ggml_add(ctx, residual, scale == 1.0f ? y : ggml_scale(ctx, y, scale));
}

}  // namespace sornak
