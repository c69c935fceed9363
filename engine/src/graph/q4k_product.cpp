#include "graph/q4k_product.h"

#include <algorithm>
#include <cstdint>

#include "graph/q4k_kernels.h"
#include "graph/q4k_tiles.h"

namespace sornak {
namespace {

// Activation rows kept hot in the second-level cache while every block of output rows passes
// over them.
constexpr size_t kPanelBytes = 192 * 1024;

int64_t share_begin(int64_t total, int ith, int nth) { return total * ith / nth; }

void quantize(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], rows = ggml_nrows(x);
    const int64_t r0 = share_begin(rows, ith, nth), r1 = share_begin(rows, ith + 1, nth);
    if (r0 >= r1) return;
    q4k_quantize_rows(static_cast<const float *>(x->data) + r0 * k, k, k, r1 - r0,
                      static_cast<uint8_t *>(dst->data) + static_cast<size_t>(r0) * dst->nb[1]);
}

// Work units are (panel of rows, block of 16 outputs, tile of four rows), numbered panel by panel
// and block by block, so each thread walks a contiguous stretch: the block's weights stay in the
// first-level cache across its tiles, the panel's rows in the second.
void product(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * qx = dst->src[1];
    const int64_t k = q4k_tiled_k(w), n = q4k_tiled_n(w), rows = qx->ne[1];
    const int64_t blocks = n / kTileRows, tiles = (rows + kTileActivationRows - 1) / kTileActivationRows;
    const int64_t panel_tiles =
        std::max<int64_t>(1, static_cast<int64_t>(kPanelBytes / (qx->nb[1] * kTileActivationRows)));
    const int64_t u0 = share_begin(blocks * tiles, ith, nth), u1 = share_begin(blocks * tiles, ith + 1, nth);
    const auto * weights = static_cast<const uint8_t *>(w->data);
    const auto * activations = static_cast<const uint8_t *>(qx->data);
    auto * out = static_cast<float *>(dst->data);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t panel = u / (blocks * panel_tiles);
        const int64_t t0 = panel * panel_tiles, in_panel = std::min(panel_tiles, tiles - t0);
        const int64_t within = u - t0 * blocks;
        const int64_t block = within / in_panel, tile = t0 + within % in_panel;
        const int64_t r0 = tile * kTileActivationRows;
        const int count = static_cast<int>(std::min<int64_t>(kTileActivationRows, rows - r0));
        q4k_tile_product(weights + static_cast<size_t>(block) * w->nb[1], k,
                         activations + static_cast<size_t>(r0) * qx->nb[1], count, out + r0 * n + block * kTileRows, n);
    }
}

}  // namespace

ggml_tensor * q4k_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t k = q4k_tiled_k(w), rows = ggml_nrows(x);
    GGML_ASSERT(x->ne[0] == k);
    ggml_tensor * qx = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(q4k_activation_row_bytes(k)), rows, 1, 1,
                                      &x, 1, &quantize, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * args[2] = {w, qx};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q4k_tiled_n(w), x->ne[1], x->ne[2], x->ne[3], args, 2, &product,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace sornak
