// What the tiled products' kernels add to a tile's outputs as they store them: the bias, then,
// with a residual laid out as the outputs, residual + scale · (that). Done in the store, it spares
// a pass that would read back the outputs just written, which stalled on the stores it followed.
#pragma once

#include <cstdint>

#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sornak {

struct TileFinish {
    const float * bias = nullptr;      // at the output's first column; null for none
    const float * residual = nullptr;  // at the tile's first output, with the outputs' stride; null for none
    float scale = 1.0f;                // of the outputs plus bias, before the residual
};

#if defined(__x86_64__)
// Eight outputs y at column `column` of a row `row_offset` floats into the tile, finished.
SORNAK_AVX2_KERNEL inline __m256 finished(const TileFinish & f, __m256 y, int64_t row_offset, int64_t column) {
    if (f.bias) y = _mm256_add_ps(y, _mm256_loadu_ps(f.bias + column));
    if (f.residual) y = _mm256_fmadd_ps(_mm256_set1_ps(f.scale), y, _mm256_loadu_ps(f.residual + row_offset + column));
    return y;
}

// The same for the 16 outputs of a 512-bit vector.
SORNAK_AVX512_VNNI_KERNEL inline __m512 finished(const TileFinish & f, __m512 y, int64_t row_offset, int64_t column) {
    if (f.bias) y = _mm512_add_ps(y, _mm512_loadu_ps(f.bias + column));
    if (f.residual) y = _mm512_fmadd_ps(_mm512_set1_ps(f.scale), y, _mm512_loadu_ps(f.residual + row_offset + column));
    return y;
}
#endif

}  // namespace sornak
