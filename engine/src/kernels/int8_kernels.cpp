/*
 * Multiplies 16-row tiles of 4-, 6- and 8-bit quantized weights by activation rows quantized to
 * int8, and writes float results. int8_quantize_rows packs each float row as bytes, one scale per
 * super-block and int16 partial sums; the tile products find these again through the same offset
 * functions, so writer and readers must agree on k and the row stride. A product gathers integer
 * dot products per sub-block, applies the weight scales, adds up floats across super-blocks and
 * hands them to store_tile. One process-wide atomic holds the chosen instruction path, and
 * int8_tile_kernels maps a path to its functions. Other targets than x86-64 get stubs.
 */
#include "kernels/int8_kernels.h"

#include <atomic>
#include <cstring>

#include "core/cpu_features.h"
#include "kernels/avx2_math.h"
#include "kernels/int8_tile_rows.h"

#include "kernels/q4k_tiles.h"
#include "kernels/q6k_tiles.h"
#include "kernels/q8_0_tiles.h"
#include "kernels/tiled_matrix.h"

namespace sornak {

// Returns string literals, so the caller has nothing to free. It sits outside the x86-64 section
// and is compiled for every target. There is no default label, which lets a compiler that warns
// about unhandled enumerators point here when a path is added; a value outside the enum yields
// "?".
const char * int8_path_name(Int8Path path) {
    switch (path) {
        case Int8Path::kAvx2:
            return "AVX2";
        case Int8Path::kAvxVnni:
            return "AVX-VNNI";
        case Int8Path::kAvx512Vnni:
            return "AVX-512 VNNI";
        case Int8Path::kAmxInt8:
            return "AMX-INT8";
    }
    return "?";
}

}  // namespace sornak

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx2_kernels first.

namespace sornak {
namespace {

// Reads four consecutive bytes as one integer. The products broadcast it so that every weight row
// in a vector meets the same four activations, and the accumulate helpers use it to fetch two
// adjacent int16 sums at once. memcpy keeps the read valid for unaligned addresses and for memory
// that holds another type.
SORNAK_AVX2_KERNEL inline int32_t load_i32(const void * p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Keeps the running sums in registers at this point: without it the compiler reassociates the
// sums of a sub-block into a tree and parks every product on the stack first.
SORNAK_AVX2_KERNEL inline void in_register(__m256i & v) { asm("" : "+x"(v)); }

// Quantizes one row, a super-block at a time, into four arrays inside `out`: the bytes, a float
// scale per super-block, int16 sums of 32 columns and int16 sums of 16 columns. The sums let the
// tile products correct for weight offsets without visiting the columns again. k must be a whole
// number of super-blocks, since a remainder is not written.
SORNAK_AVX2_KERNEL void quantize_row(const float * x, int64_t k, uint8_t * out) {
    // -0.0f has only its sign bit set, so andnot with it clears the sign and gives the absolute
    // value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    // The 256-bit packs work inside 128-bit lanes, so after two of them the groups of four bytes
    // stand as the low halves of v0 to v3 followed by their high halves. Taking the groups in the
    // order 0, 4, 1, 5, 2, 6, 3, 7 puts the columns back in sequence.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto * values = reinterpret_cast<int8_t *>(out);
    auto * scales = reinterpret_cast<float *>(out + scales_offset(k));
    auto * sums = reinterpret_cast<int16_t *>(out + sums_offset(k));
    auto * sums16 = reinterpret_cast<int16_t *>(out + sums16_offset(k));
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const float * xs = x + s * kSuperBlock;
        __m256 amax = _mm256_setzero_ps();
        for (int i = 0; i < kSuperBlock; i += 8)
            amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, _mm256_loadu_ps(xs + i)));
        const float a = horizontal_max_ps(amax);
        // An all-zero super-block has a = 0; the guard avoids dividing by it, and its bytes and
        // scale all become 0. Otherwise the largest magnitude maps to 127: with a = 2.54 the
        // factor is 50, so 1.0 is stored as 50, and the scale 0.02 turns that back into 1.0.
        const __m256 inv = _mm256_set1_ps(a > 0.0f ? 127.0f / a : 0.0f);
        scales[s] = a / 127.0f;
        for (int j = 0; j < 8; ++j) {
            const float * xj = xs + 32 * j;
            const __m256i v0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xj), inv));
            const __m256i v1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xj + 8), inv));
            const __m256i v2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xj + 16), inv));
            const __m256i v3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xj + 24), inv));
            // The sums come from the rounded integers, not from the floats, so they match the
            // stored bytes exactly: the values lie within ±127 and the packs below do not clip
            // them. int16 is wide enough, as 32 × 127 = 4064.
            const int32_t first = horizontal_sum_epi32(_mm256_add_epi32(v0, v1));
            const int32_t second = horizontal_sum_epi32(_mm256_add_epi32(v2, v3));
            sums16[s * 16 + 2 * j] = static_cast<int16_t>(first);
            sums16[s * 16 + 2 * j + 1] = static_cast<int16_t>(second);
            sums[s * 8 + j] = static_cast<int16_t>(first + second);
            const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(values + s * kSuperBlock + 32 * j),
                                _mm256_permutevar8x32_epi32(bytes, order));
        }
    }
}

// The sub-block scales of rows 0-7 (half 0) or 8-15 (half 1), each doubled for maddubs' pairs.
SORNAK_AVX2_KERNEL inline __m256i sub_block_scales(const uint8_t * chunk, int j, int half) {
    // Unpacking the eight bytes with themselves gives every scale twice in a row. maddubs leaves
    // two 16-bit sums per weight row, and madd then multiplies both by the same scale and adds
    // them: sums 100 and 50 with scale 3 give 300 + 150 = 450. The bytes are widened as unsigned.
    const __m128i s =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows + half * 8));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(s, s));
}

template <int R>
SORNAK_AVX2_KERNEL void store_tile(const __m256 (&out)[R][2], float * dst, int64_t dst_stride,
                                   const TileFinish & finish) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        // dst_stride counts floats, and each activation row fills 16 consecutive floats, one per
        // weight row of the tile. `finished` is given the same row and column offsets as the
        // store, so whatever it applies lines up with the element being written.
        _mm256_storeu_ps(dst + r * dst_stride, finished(finish, out[r][0], r * dst_stride, 0));
        _mm256_storeu_ps(dst + r * dst_stride + 8, finished(finish, out[r][1], r * dst_stride, 8));
    }
}

// Adds d·scale·q·dy·qx − dmin·min·dy·Σqx of super-block `s` to `out`, from its integer sums of
// scale·q·qx (`acc`, rows 0-7 and 8-15).
template <int R>
SORNAK_AVX2_KERNEL inline void q4_accumulate(const uint8_t * chunk, const TileRows<R> & x, int64_t s,
                                             const __m256i (&acc)[R][2], __m256 (&out)[R][2]) {
    // The per-row factors are half floats, eight to a 16-byte load, for rows 0-7 and then 8-15.
    // The loads are the aligned kind, so these parts of the chunk must start on 16-byte
    // boundaries.
    const __m256 d0 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kChunkD)));
    const __m256 d1 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kChunkD + 16)));
    const __m256 m0 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kChunkDmin)));
    const __m256 m1 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kChunkDmin + 16)));
    __m256i mins[4][2];
#pragma GCC unroll 4
    // Each 16-byte group holds, for eight rows, the mins of two neighbouring sub-blocks side by
    // side: p picks the pair of sub-blocks and h the half of the tile. They are widened once here
    // and reused for all R activation rows.
    for (int p = 0; p < 4; ++p)
#pragma GCC unroll 4
        for (int h = 0; h < 2; ++h)
            mins[p][h] = _mm256_cvtepu8_epi16(
                _mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kChunkMins + (p * 2 + h) * 16)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        const __m256 dy = _mm256_set1_ps(x.scales[r][s]);
        __m256i ms0 = _mm256_setzero_si256(), ms1 = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            // Loads the activation sums of sub-blocks 2p and 2p + 1 together, in the same order as
            // the mins. For each row madd then forms min[2p] · sum[2p] + min[2p + 1] · sum[2p +
            // 1], so four steps cover the eight sub-blocks.
            const __m256i b = _mm256_set1_epi32(load_i32(x.sums[r] + s * 8 + p * 2));
            ms0 = _mm256_add_epi32(ms0, _mm256_madd_epi16(mins[p][0], b));
            ms1 = _mm256_add_epi32(ms1, _mm256_madd_epi16(mins[p][1], b));
        }
        // Everything up to here was exact integer arithmetic; rounding starts with these
        // conversions. The activation scale dy belongs to this super-block alone, so it has to be
        // applied before the next super-block is added to `out`.
        out[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][0]), _mm256_mul_ps(d0, dy), out[r][0]);
        out[r][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][1]), _mm256_mul_ps(d1, dy), out[r][1]);
        out[r][0] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(ms0), _mm256_mul_ps(m0, dy), out[r][0]);
        out[r][1] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(ms1), _mm256_mul_ps(m1, dy), out[r][1]);
    }
}

// Handles R activation rows against one 4-bit tile. For each 32-column sub-block it sums products
// in 16 bits, widens them to 32 bits while applying the sub-block scale, and leaves the mins and
// float factors to q4_accumulate. R is a template argument so that the row loops unroll fully.
template <int R>
SORNAK_AVX2_KERNEL void tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                     float * dst, int64_t dst_stride, const TileFinish & finish) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        __m256i acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
        for (int j = 0; j < 8; ++j) {
            __m256i part[R][2];
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                // A 64-byte group holds four bytes for each of 16 rows, rows 0-7 in the first
                // half. The aligned loads need every group to start on a 32-byte boundary, which
                // makes that a requirement on tile_row.
                const uint8_t * w = chunk + (j * 4 + u) * 64;
                const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w));
                const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + 32));
                // The low nibbles belong to columns col to col + 3 and the high nibbles to the
                // four columns 16 further on. In super-block 0 with j = 2 and u = 3, those are
                // columns 76-79 and 92-95.
                const int64_t col = s * kSuperBlock + j * 32 + u * 4;
                const __m256i lo0 = _mm256_and_si256(v0, low), lo1 = _mm256_and_si256(v1, low);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                    // maddubs takes the nibbles as its unsigned operand and the activations as its
                    // signed one. A lane gains at most 2 × 15 × 127 = 3810 per call, and eight
                    // calls per sub-block reach 30480, still below 32767. The 16-bit sums
                    // therefore have to be widened after every sub-block; running on into the next
                    // one could overflow.
                    const __m256i p0 = _mm256_maddubs_epi16(lo0, a), p1 = _mm256_maddubs_epi16(lo1, a);
                    // The first step assigns instead of adding because `part` is declared without
                    // initial values.
                    part[r][0] = u == 0 ? p0 : _mm256_add_epi16(part[r][0], p0);
                    part[r][1] = u == 0 ? p1 : _mm256_add_epi16(part[r][1], p1);
                }
                // There is no 8-bit shift, so the 16-bit shift drags bits of the neighbouring byte
                // into the upper nibble; the mask removes them.
                const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(v0, 4), low);
                const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(v1, 4), low);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col + 16));
                    part[r][0] = _mm256_add_epi16(part[r][0], _mm256_maddubs_epi16(hi0, a));
                    part[r][1] = _mm256_add_epi16(part[r][1], _mm256_maddubs_epi16(hi1, a));
                    in_register(part[r][0]);
                    in_register(part[r][1]);
                }
            }
            const __m256i sc0 = sub_block_scales(chunk, j, 0), sc1 = sub_block_scales(chunk, j, 1);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(part[r][0], sc0));
                acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(part[r][1], sc1));
            }
        }
        q4_accumulate<R>(chunk, x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// The signed sub-block scales of rows 0-7 (half 0) or 8-15 (half 1), each doubled for maddubs' pairs.
SORNAK_AVX2_KERNEL inline __m256i q6_sub_block_scales(const uint8_t * chunk, int j, int half) {
    // Like sub_block_scales, but widened with sign extension, because these scales can be
    // negative. Zero extension would turn -1 into 255.
    const __m128i s =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows + half * 8));
    return _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(s, s));
}

// Adds d·scale·(q − 32)·dy·qx of super-block `s` to `out`, from its integer sums of scale·q·qx
// (`acc`, rows 0-7 and 8-15): the offset through the sums of 16.
template <int R>
SORNAK_AVX2_KERNEL inline void q6_accumulate(const uint8_t * chunk, const TileRows<R> & x, int64_t s,
                                             const __m256i (&acc)[R][2], __m256 (&out)[R][2]) {
    // Since Σ scale·(q − 32)·qx equals Σ scale·q·qx − 32 · Σ scale·Σqx, the offset needs only the
    // activation sums. For one weight q = 40 with qx = 5 and scale 1, that is 200 − 160 = 40,
    // which is 8 · 5.
    const __m256 d0 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkD)));
    const __m256 d1 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkD + 16)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        const __m256 dy = _mm256_set1_ps(x.scales[r][s]);
        __m256i os0 = _mm256_setzero_si256(), os1 = _mm256_setzero_si256();
        for (int p = 0; p < 8; ++p) {
            // The step of 16 sums per super-block works only because the 6-bit products build
            // TileRows with sums16_offset; the 4-bit ones pass sums_offset and step by 8. Each
            // load takes the sums of sub-blocks 2p and 2p + 1, which meet the scales stored as
            // pairs in the same order.
            const __m256i b = _mm256_set1_epi32(load_i32(x.sums[r] + s * 16 + p * 2));
            const auto * pair = reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScalePairs + p * 32);
            os0 = _mm256_add_epi32(os0, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_load_si128(pair)), b));
            os1 = _mm256_add_epi32(os1, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_load_si128(pair + 1)), b));
        }
        // Shifting left by 5 multiplies by 32. The subtraction is done on integers, before the
        // conversion, so the offset cancels without rounding.
        const __m256i i0 = _mm256_sub_epi32(acc[r][0], _mm256_slli_epi32(os0, 5));
        const __m256i i1 = _mm256_sub_epi32(acc[r][1], _mm256_slli_epi32(os1, 5));
        out[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0), _mm256_mul_ps(d0, dy), out[r][0]);
        out[r][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1), _mm256_mul_ps(d1, dy), out[r][1]);
    }
}

// The 6-bit counterpart of tile_product. Weights take a whole byte here and sub-blocks are 16
// columns wide, so there are 16 of them per super-block and no nibbles to split. The scales are
// loaded before the columns because they are applied inside the inner loop.
template <int R>
SORNAK_AVX2_KERNEL void q6_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                        float * dst, int64_t dst_stride, const TileFinish & finish) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums16_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        __m256i acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
        for (int j = 0; j < 16; ++j) {
            const __m256i sc0 = q6_sub_block_scales(chunk, j, 0), sc1 = q6_sub_block_scales(chunk, j, 1);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                // Rows 0-7 and 8-15 of columns col..col+3 (a) and col+4..col+7 (b).
                const auto * w = reinterpret_cast<const __m256i *>(chunk + (j * 4 + 2 * h) * 64);
                const __m256i va0 = _mm256_load_si256(w), va1 = _mm256_load_si256(w + 1);
                const __m256i vb0 = _mm256_load_si256(w + 2), vb1 = _mm256_load_si256(w + 3);
                // Each step covers eight columns in two groups of four. In super-block 0 with j =
                // 3 and h = 1, `a` covers columns 56-59 and `b` columns 60-63, and the weights
                // start at byte (3 · 4 + 2) · 64 = 896 of the chunk.
                const int64_t col = s * kSuperBlock + j * 16 + h * 8;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    // Each row's broadcasts feed both halves at once: taken half by half, the
                    // compiler kept all sixteen of a step live and parked them on the stack.
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                    const __m256i b = _mm256_set1_epi32(load_i32(x.values[r] + col + 4));
                    // Two products of at most 63 × 127 × 2 each still fit in 16 bits.
                    const __m256i p0 = _mm256_add_epi16(_mm256_maddubs_epi16(va0, a), _mm256_maddubs_epi16(vb0, b));
                    const __m256i p1 = _mm256_add_epi16(_mm256_maddubs_epi16(va1, a), _mm256_maddubs_epi16(vb1, b));
                    // The 16-bit sums are already near their limit: two products reach 32004, and
                    // a third could take them to 48006. So they are scaled and widened at once,
                    // where the 4-bit kernel can wait until the end of the sub-block.
                    acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(p0, sc0));
                    acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(p1, sc1));
                    in_register(acc[r][0]);
                    in_register(acc[r][1]);
                }
            }
        }
        q6_accumulate<R>(chunk, x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// Q8_0's scales of a 32-column block j for rows 0-7 (half 0) or 8-15 (half 1).
SORNAK_AVX2_KERNEL inline __m256 q8_block_scales(const uint8_t * chunk, int j, int half) {
    // Converts eight half-float scales, one per weight row. With 32 bytes per block j, the scales
    // of all 16 rows lie next to each other.
    return _mm256_cvtph_ps(
        _mm_load_si128(reinterpret_cast<const __m128i *>(chunk + kQ8ChunkScales + j * 32 + half * 16)));
}

// Adds a Q8_0 super-block's sums (acc: Σ over its blocks of d·Σq·qx) times each row's scale to out.
template <int R>
SORNAK_AVX2_KERNEL inline void q8_accumulate(const TileRows<R> & x, int64_t s, const __m256 (&acc)[R][2],
                                             __m256 (&out)[R][2]) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        // The block scales are already in `acc`, so only the activation scale of this super-block
        // is left to apply.
        const __m256 dy = _mm256_set1_ps(x.scales[r][s]);
        out[r][0] = _mm256_fmadd_ps(acc[r][0], dy, out[r][0]);
        out[r][1] = _mm256_fmadd_ps(acc[r][1], dy, out[r][1]);
    }
}

// Without VNNI the stored q + 128 is turned back into q, and its sign moved onto the activation so
// that maddubs multiplies |q| (at most 128) by a signed byte without saturating.
template <int R>
SORNAK_AVX2_KERNEL void q8_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                        float * dst, int64_t dst_stride, const TileFinish & finish) {
    // Flipping the top bit subtracts 128 in two's complement: a stored 200 becomes 72, and a
    // stored 28 becomes -100.
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i ones = _mm256_set1_epi16(1);
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ8ChunkBytes;
        // These accumulators are floats, unlike those of the 4- and 6-bit kernels, because each
        // 32-column block has its own floating-point scale and integer sums of different blocks
        // cannot be added directly.
        __m256 acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            __m256i part[R][2];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) part[r][0] = part[r][1] = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int step = 0; step < 8; ++step) {
                const uint8_t * w = chunk + (j * 8 + step) * 64;
                const __m256i q0 = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(w)), flip);
                const __m256i q1 = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(w + 32)), flip);
                // For q = -128 the absolute value keeps the bit pattern 0x80, which maddubs reads
                // as unsigned 128, so the magnitude stays right.
                const __m256i a0 = _mm256_abs_epi8(q0), a1 = _mm256_abs_epi8(q1);
                const int64_t col = s * kSuperBlock + j * 32 + step * 4;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                    // sign_epi8 negates the activation where q is negative and zeroes it where q
                    // is 0, so |q| times the result equals q·qx. Negation cannot overflow, since
                    // quantize_row keeps activations within ±127. A lane holds at most 2 × 128 ×
                    // 127 = 32512.
                    const __m256i p0 = _mm256_maddubs_epi16(a0, _mm256_sign_epi8(a, q0));
                    const __m256i p1 = _mm256_maddubs_epi16(a1, _mm256_sign_epi8(a, q1));
                    // Multiplying by ones adds neighbouring 16-bit sums into 32 bits. This happens
                    // on every step because a second 16-bit sum on top of the first could exceed
                    // 32767.
                    part[r][0] = _mm256_add_epi32(part[r][0], _mm256_madd_epi16(p0, ones));
                    part[r][1] = _mm256_add_epi32(part[r][1], _mm256_madd_epi16(p1, ones));
                    in_register(part[r][0]);
                    in_register(part[r][1]);
                }
            }
            const __m256 d0 = q8_block_scales(chunk, j, 0), d1 = q8_block_scales(chunk, j, 1);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(part[r][0]), d0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(part[r][1]), d1, acc[r][1]);
            }
        }
        q8_accumulate<R>(x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// The 256-bit VNNI dot products sum four products of a row straight into 32 bits, so a sub-block
// needs no 16-bit stage: its sums are scaled once, by a 32-bit multiply.
SORNAK_AVX_VNNI_KERNEL inline __m256i scales32(const uint8_t * at) {
    // Widens eight unsigned scale bytes to one 32-bit lane per row, without the doubling of
    // sub_block_scales, because dpbusd already leaves a single sum per row.
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(at)));
}

// The sign-extending form for the 6-bit scales, which can be negative.
SORNAK_AVX_VNNI_KERNEL inline __m256i signed_scales32(const uint8_t * at) {
    return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(at)));
}

// Gives the same integer sums as tile_product by a shorter route: both nibbles of a group go into
// one 32-bit accumulator, which is multiplied by the sub-block scale once after 32 columns. The
// chunk layout and the final q4_accumulate are shared, so a layout change has to be made in both
// kernels.
template <int R>
SORNAK_AVX_VNNI_KERNEL void vnni_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                              float * dst, int64_t dst_stride, const TileFinish & finish) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        __m256i acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
        for (int j = 0; j < 8; ++j) {
            __m256i part[R][2];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) part[r][0] = part[r][1] = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                const uint8_t * w = chunk + (j * 4 + u) * 64;
                const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w));
                const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + 32));
                const int64_t col = s * kSuperBlock + j * 32 + u * 4;
                const __m256i lo0 = _mm256_and_si256(v0, low), lo1 = _mm256_and_si256(v1, low);
                const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(v0, 4), low);
                const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(v1, 4), low);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                    const __m256i b = _mm256_set1_epi32(load_i32(x.values[r] + col + 16));
                    // dpbusd treats its second argument as unsigned and its third as signed, so
                    // weights and activations must not be swapped. `a` matches the low nibbles,
                    // and `b`, 16 columns further on, the high ones.
                    part[r][0] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(part[r][0], lo0, a), hi0, b);
                    part[r][1] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(part[r][1], lo1, a), hi1, b);
                }
            }
            const uint8_t * sc = chunk + kChunkScales + j * kTileRows;
            const __m256i sc0 = scales32(sc), sc1 = scales32(sc + 8);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_mullo_epi32(part[r][0], sc0));
                acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_mullo_epi32(part[r][1], sc1));
            }
        }
        q4_accumulate<R>(chunk, x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// The 6-bit product with 32-bit accumulation. It finishes one half of the tile before the other
// within a sub-block, so `part` needs one vector per activation row instead of two. The raw q is
// summed here too, and q6_accumulate removes the offset of 32.
template <int R>
SORNAK_AVX_VNNI_KERNEL void vnni_q6_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx,
                                                 size_t qx_stride, float * dst, int64_t dst_stride,
                                                 const TileFinish & finish) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums16_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        __m256i acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
        for (int j = 0; j < 16; ++j) {
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                __m256i part[R];
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) part[r] = _mm256_setzero_si256();
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    // half · 32 selects rows 0-7 or 8-15 inside a 64-byte group. Adding 64 then
                    // moves to the next four columns of the same rows, which is why `vb` pairs
                    // with the activations at col + 4.
                    const uint8_t * w = chunk + (j * 4 + 2 * h) * 64 + half * 32;
                    const __m256i va = _mm256_load_si256(reinterpret_cast<const __m256i *>(w));
                    const __m256i vb = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + 64));
                    const int64_t col = s * kSuperBlock + j * 16 + h * 8;
#pragma GCC unroll 4
                    for (int r = 0; r < R; ++r) {
                        const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                        const __m256i b = _mm256_set1_epi32(load_i32(x.values[r] + col + 4));
                        part[r] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(part[r], va, a), vb, b);
                    }
                }
                const __m256i sc = signed_scales32(chunk + kQ6ChunkScales + j * kTileRows + half * 8);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r)
                    acc[r][half] = _mm256_add_epi32(acc[r][half], _mm256_mullo_epi32(part[r], sc));
            }
        }
        q6_accumulate<R>(chunk, x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// The dot products take the stored q + 128 as their unsigned operand; each block's sums start at
// −128 · Σqx (the row's sum of 32 columns), which leaves Σ q·qx.
template <int R>
SORNAK_AVX_VNNI_KERNEL void vnni_q8_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx,
                                                 size_t qx_stride, float * dst, int64_t dst_stride,
                                                 const TileFinish & finish) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m256 out[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ8ChunkBytes;
        __m256 acc[R][2];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            __m256i part[R][2];
#pragma GCC unroll 4
            // The sums must cover the same 32 columns as block j, hence sums_offset and eight
            // entries per super-block. For one weight q = 72, stored as 200, with qx = 5, the
            // start is -640 and the product 1000, leaving 360 = 72 · 5.
            for (int r = 0; r < R; ++r) part[r][0] = part[r][1] = _mm256_set1_epi32(-128 * x.sums[r][s * 8 + j]);
#pragma GCC unroll 8
            for (int step = 0; step < 8; ++step) {
                const uint8_t * w = chunk + (j * 8 + step) * 64;
                const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w));
                const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + 32));
                const int64_t col = s * kSuperBlock + j * 32 + step * 4;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m256i a = _mm256_set1_epi32(load_i32(x.values[r] + col));
                    part[r][0] = _mm256_dpbusd_avx_epi32(part[r][0], v0, a);
                    part[r][1] = _mm256_dpbusd_avx_epi32(part[r][1], v1, a);
                }
            }
            const __m256 d0 = q8_block_scales(chunk, j, 0), d1 = q8_block_scales(chunk, j, 1);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(part[r][0]), d0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(part[r][1]), d1, acc[r][1]);
            }
        }
        q8_accumulate<R>(x, s, acc, out);
    }
    store_tile<R>(out, dst, dst_stride, finish);
}

// The path the products take; -1 until the first product chooses the fastest one.
std::atomic<int> chosen_path{-1};

}  // namespace

// The sums of 16 come last in a row, k / 16 of them at two bytes each. The total is rounded up to
// a multiple of 32, so a count of 1100 bytes would become 1120. Callers size their buffers with
// this value, and int8_quantize_rows places its rows by it.
size_t int8_activation_row_bytes(int64_t k) {
    const size_t bytes = sums16_offset(k) + static_cast<size_t>(k / 16) * 2;
    return (bytes + 31) / 32 * 32;
}

// x_stride counts floats, while the output rows lie int8_activation_row_bytes(k) bytes apart. That
// byte distance is the stride to pass on to the tile products, and `out` needs room for `rows`
// times as many bytes.
SORNAK_AVX2_KERNEL void int8_quantize_rows(const float * x, int64_t x_stride, int64_t k, int64_t rows, uint8_t * out) {
    const size_t stride = int8_activation_row_bytes(k);
    for (int64_t r = 0; r < rows; ++r) quantize_row(x + r * x_stride, k, out + static_cast<size_t>(r) * stride);
}

// The lambda's argument carries the row count in its type, so the run-time `rows` selects a kernel
// compiled for exactly that R. The other entry points here dispatch in the same way; `rows` has to
// stay within kInt8TileActivations.
void q4k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows, float * dst,
                      int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(
        rows, [&](auto r) { tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish); });
}

void q6k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows, float * dst,
                      int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(
        rows, [&](auto r) { q6_tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish); });
}

void q8_0_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows, float * dst,
                       int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(
        rows, [&](auto r) { q8_tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish); });
}

void q8_0_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(rows, [&](auto r) {
        vnni_q8_tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish);
    });
}

void q4k_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(
        rows, [&](auto r) { vnni_tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish); });
}

void q6k_tile_product_avx_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kInt8TileActivations>(rows, [&](auto r) {
        vnni_q6_tile_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride, finish);
    });
}

// Asks only whether the processor can execute a path and does not touch the chosen one. A value
// outside the enum counts as not runnable.
bool cpu_runs_int8_path(Int8Path path) {
    switch (path) {
        case Int8Path::kAvx2:
            return cpu_runs_avx2_kernels();
        case Int8Path::kAvxVnni:
            return cpu_runs_avx_vnni_kernels();
        case Int8Path::kAvx512Vnni:
            return cpu_runs_avx512_vnni_kernels();
        case Int8Path::kAmxInt8:
            return cpu_runs_amx_int8_kernels();
    }
    return false;
}

// Chooses on first use and returns the stored path afterwards. Threads that arrive together may
// each probe the processor, but the probes agree. Relaxed order is enough, as no other data is
// published through the atomic.
Int8Path int8_path() {
    int path = chosen_path.load(std::memory_order_relaxed);
    if (path < 0) {
        path = static_cast<int>(Int8Path::kAvx2);
        // The loop does not stop at a match, so the last runnable entry of kInt8Paths wins and the
        // order of that list decides the preference. If none is runnable, the AVX2 default stands,
        // so support for it has to be checked separately.
        for (Int8Path p : kInt8Paths)
            if (cpu_runs_int8_path(p)) path = static_cast<int>(p);
        chosen_path.store(path, std::memory_order_relaxed);
    }
    return static_cast<Int8Path>(path);
}

// Overrides the path for the whole process, not just for the current thread, until the object is
// destroyed. Reading the old value through int8_path settles an undecided -1 first, so the
// destructor puts back a real path. The new path is stored without a check, so the caller must
// pass one that cpu_runs_int8_path accepts.
ScopedInt8Path::ScopedInt8Path(Int8Path path) : previous_(static_cast<int>(int8_path())) {
    chosen_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

// Restores what the constructor saw, so nested scopes must end in reverse order of their creation;
// otherwise an older override comes back.
ScopedInt8Path::~ScopedInt8Path() { chosen_path.store(previous_, std::memory_order_relaxed); }

// Builds the function table of a path without asking whether the processor supports it. The
// initializers are positional, so their order must follow the members of Int8TileKernels, and the
// row limit has to belong to the tile products beside it.
Int8TileKernels int8_tile_kernels(Int8Path path) {
    switch (path) {
        case Int8Path::kAvxVnni:
            return {&q4k_tile_product_avx_vnni, &q6k_tile_product_avx_vnni, &q8_0_tile_product_avx_vnni,
                    kInt8TileActivations};
        // The two nullptr entries hold the positions that the AMX table fills with amx_begin and
        // amx_end. They have to be written out here because the pair products come after them.
        case Int8Path::kAvx512Vnni:
            return {&q4k_tile_product_avx512_vnni,
                    &q6k_tile_product_avx512_vnni,
                    &q8_0_tile_product_avx512_vnni,
                    kAvx512TileActivations,
                    nullptr,
                    nullptr,
                    &q4k_pair_product_avx512_vnni,
                    &q6k_pair_product_avx512_vnni,
                    &q8_0_pair_product_avx512_vnni,
                    kAvx512PairActivations};
        case Int8Path::kAmxInt8:
            return {&q4k_tile_product_amx_int8,
                    &q6k_tile_product_amx_int8,
                    &q8_0_tile_product_amx_int8,
                    kAmxTileActivations,
                    &amx_begin,
                    &amx_end};
        // AVX2 leaves the switch for the shared return below, which also serves values outside the
        // enum.
        case Int8Path::kAvx2:
            break;
    }
    return {&q4k_tile_product, &q6k_tile_product, &q8_0_tile_product, kInt8TileActivations};
}

}  // namespace sornak

#else

namespace sornak {

// On other targets these definitions keep callers linking. The quantizer and the tile products
// return without writing to their output, so a caller has to look at cpu_runs_int8_path, which is
// false for every path here, before relying on results.
size_t int8_activation_row_bytes(int64_t k) { return static_cast<size_t>(k); }
void int8_quantize_rows(const float *, int64_t, int64_t, int64_t, uint8_t *) {}
void q4k_tile_product(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t, const TileFinish &) {}
void q6k_tile_product(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t, const TileFinish &) {}
void q4k_tile_product_avx_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                               const TileFinish &) {}
void q6k_tile_product_avx_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                               const TileFinish &) {}
void q8_0_tile_product(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t, const TileFinish &) {}
void q8_0_tile_product_avx_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                const TileFinish &) {}
bool cpu_runs_int8_path(Int8Path) { return false; }
// Returns a valid enumerator only because the signature needs one; it does not mean that the path
// can run.
Int8Path int8_path() { return Int8Path::kAvx2; }
// There is no chosen path to override on these targets, so previous_ is set just to give it a
// value and the destructor has nothing to restore.
ScopedInt8Path::ScopedInt8Path(Int8Path) : previous_(0) {}
ScopedInt8Path::~ScopedInt8Path() = default;
Int8TileKernels int8_tile_kernels(Int8Path) {
    return {&q4k_tile_product, &q6k_tile_product, &q8_0_tile_product, kInt8TileActivations};
}

}  // namespace sornak

#endif
