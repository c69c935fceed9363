// What the int8 tile kernels of every path share: the layout of a quantised activation row, a
// tile's view of its rows, and each path's entry points (int8_kernels.cpp picks among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/cpu_features.h"
#include "kernels/q4k_tiles.h"
#include "kernels/tile_finish.h"
#include "kernels/tiled_matrix.h"

namespace sornak {

// Offsets inside a quantised activation row (int8_activation_row_bytes).
inline size_t scales_offset(int64_t k) { return static_cast<size_t>(k); }
inline size_t sums_offset(int64_t k) { return static_cast<size_t>(k + (k / kSuperBlock) * 4); }
inline size_t sums16_offset(int64_t k) { return sums_offset(k) + static_cast<size_t>(k / 32) * 2; }

// A tile's quantised activation rows: their values, super-block scales and the sums of values the
// layout's offsets need (of 32 columns for Q4_K, of 16 for Q6_K).
template <int R>
struct TileRows {
    const int8_t * values[R];
    const float * scales[R];
    const int16_t * sums[R];

    SORNAK_AVX2_KERNEL TileRows(const uint8_t * qx, size_t stride, int64_t k, size_t sums_at) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const uint8_t * row = qx + static_cast<size_t>(r) * stride;
            values[r] = reinterpret_cast<const int8_t *>(row);
            scales[r] = reinterpret_cast<const float *>(row + scales_offset(k));
            sums[r] = reinterpret_cast<const int16_t *>(row + sums_at);
        }
    }
};

// Each path's tile products (int8_kernels.h's Int8TileProduct).
void q4k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                      int64_t dst_stride, const TileFinish & finish);
void q6k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                      int64_t dst_stride, const TileFinish & finish);
void q4k_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish);
void q6k_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish);
void q4k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                  float * dst, int64_t dst_stride, const TileFinish & finish);
void q6k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                  float * dst, int64_t dst_stride, const TileFinish & finish);
void q8_0_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                       int64_t dst_stride, const TileFinish & finish);
void q8_0_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                float * dst, int64_t dst_stride, const TileFinish & finish);
void q8_0_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                   float * dst, int64_t dst_stride, const TileFinish & finish);
// Two blocks of 16 rows at once (int8_kernels.h's Int8PairProduct).
void q4k_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                  size_t qx_stride, int rows, float * dst, int64_t dst_stride,
                                  const TileFinish & finish);
void q6k_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                  size_t qx_stride, int rows, float * dst, int64_t dst_stride,
                                  const TileFinish & finish);
void q8_0_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                   size_t qx_stride, int rows, float * dst, int64_t dst_stride,
                                   const TileFinish & finish);
// On AMX: rows 1 to kAmxTileActivations, between amx_begin(format) and amx_end() on the thread.
void q4k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish);
void q6k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish);
void q8_0_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                float * dst, int64_t dst_stride, const TileFinish & finish);
void amx_begin(TiledFormat format);
void amx_end();

// Calls run(std::integral_constant<int, R>) for R = rows (1 to Max): each kernel is built per row count.
template <int Max, class Run>
inline void for_rows(int rows, Run run) {
    [&]<int... R>(std::integer_sequence<int, R...>) {
        (void)((rows == R + 1 && (run(std::integral_constant<int, R + 1>{}), true)) || ...);
    }
    (std::make_integer_sequence<int, Max>{});
}

}  // namespace sornak
