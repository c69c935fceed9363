// The end of a super-block on AVX-512, shared by the AVX-512 VNNI and AMX-INT8 tile products: one
// activation row's integer sums of scale·q·qx over the block's 16 weight rows (one vector) turned
// into float and added to that row's outputs.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/cpu_features.h"
#include "kernels/q4k_tiles.h"
#include "kernels/q6k_tiles.h"
#include "kernels/q8_0_tiles.h"

namespace sornak {

SORNAK_AVX512_VNNI_KERNEL inline __m512 halves_to_float(const uint8_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

SORNAK_AVX512_VNNI_KERNEL inline __m512i broadcast_pair(const int16_t * p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// Q4_K: adds d·scale·q·dy·qx − dmin·min·dy·Σqx of a super-block (`chunk`), given `acc` (the sums of
// scale·q·qx), the row's scale dy and its sums of 32 columns in the super-block.
struct Q4Finish {
    __m512 d, dmin;
    __m512i mins[4];  // pairs of sub-blocks

    SORNAK_AVX512_VNNI_KERNEL explicit Q4Finish(const uint8_t * chunk)
        : d(halves_to_float(chunk + kChunkD)), dmin(halves_to_float(chunk + kChunkDmin)) {
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p)
            mins[p] = _mm512_cvtepu8_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chunk + kChunkMins + p * 32)));
    }

    SORNAK_AVX512_VNNI_KERNEL void add(__m512i acc, float dy, const int16_t * sums32, __m512 & out) const {
        const __m512 y = _mm512_set1_ps(dy);
        __m512i ms = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p)
            ms = _mm512_add_epi32(ms, _mm512_madd_epi16(mins[p], broadcast_pair(sums32 + p * 2)));
        out = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), _mm512_mul_ps(d, y), out);
        out = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(ms), _mm512_mul_ps(dmin, y), out);
    }
};

// Q6_K: adds d·scale·(q − 32)·dy·qx of a super-block, given `acc` (the sums of scale·q·qx), the
// row's scale dy and its sums of 16 columns in the super-block: the offset through those sums.
struct Q6Finish {
    const uint8_t * chunk;
    __m512 d;

    SORNAK_AVX512_VNNI_KERNEL explicit Q6Finish(const uint8_t * c) : chunk(c), d(halves_to_float(c + kQ6ChunkD)) {}

    SORNAK_AVX512_VNNI_KERNEL void add(__m512i acc, float dy, const int16_t * sums16, __m512 & out) const {
        __m512i os = _mm512_setzero_si512();
        for (int p = 0; p < 8; ++p) {
            const __m512i scales = _mm512_cvtepi8_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chunk + kQ6ChunkScalePairs + p * 32)));
            os = _mm512_add_epi32(os, _mm512_madd_epi16(scales, broadcast_pair(sums16 + p * 2)));
        }
        const __m512i i = _mm512_sub_epi32(acc, _mm512_slli_epi32(os, 5));
        out = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i), _mm512_mul_ps(d, _mm512_set1_ps(dy)), out);
    }
};

// Q8_0: a 32-column block's sums Σ q·qx (one activation row against the 16 weight rows) times
// the block's scales d, added to the super-block's float sums; at the super-block's end those
// times the row's scale dy, added to its outputs.
struct Q8Steps {
    SORNAK_AVX512_VNNI_KERNEL static __m512 scales(const uint8_t * chunk, int j) {
        return halves_to_float(chunk + kQ8ChunkScales + j * 32);
    }
    SORNAK_AVX512_VNNI_KERNEL static void add_block(__m512i part, __m512 d, __m512 & acc) {
        acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(part), d, acc);
    }
    SORNAK_AVX512_VNNI_KERNEL static void finish(__m512 acc, float dy, __m512 & out) {
        out = _mm512_fmadd_ps(acc, _mm512_set1_ps(dy), out);
    }
};

}  // namespace sornak

#endif
