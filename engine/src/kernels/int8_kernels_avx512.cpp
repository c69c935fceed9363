// The tile products on AVX-512 VNNI: one 512-bit vector holds four columns of all 16 rows of a
// block, and each dot product sums four of a row's products straight into 32 bits.
#include <cstring>

#include "core/cpu_features.h"
#include "kernels/int8_avx512_steps.h"
#include "kernels/int8_kernels.h"
#include "kernels/int8_tile_rows.h"
#include "kernels/q4k_tiles.h"
#include "kernels/q6k_tiles.h"
#include "kernels/q8_0_tiles.h"
#include "kernels/tiled_matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx512_vnni_kernels first.

namespace sornak {
namespace {

// Repeats four neighbouring activation columns in all 16 lanes, so that each lane, which belongs
// to one weight row, multiplies the same four values. The copy through memcpy lets p have any
// alignment.
SORNAK_AVX512_VNNI_KERNEL inline __m512i broadcast4(const int8_t * p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// Reads 64 weight bytes, four for each of the block's 16 rows, from any alignment.
SORNAK_AVX512_VNNI_KERNEL inline __m512i load512(const uint8_t * p) {
    return _mm512_loadu_si512(reinterpret_cast<const void *>(p));
}

// T blocks of 16 outputs for R activation rows, block t's at dst + 16 t. They wait in memory between
// super-blocks, which leaves the registers to the sums.
SORNAK_AVX512_VNNI_KERNEL inline float * output(float * dst, int64_t dst_stride, int r, int t) {
    // With r = 2 and t = 1 this is dst + 2 · dst_stride + 16: row 2's outputs for the second
    // block.
    return dst + r * dst_stride + t * kTileRows;
}

// The kernels add each super-block to what dst holds, so it has to start at zero; earlier contents
// are lost. Each row writes 16 · T floats, so dst_stride must be at least that for rows not to
// overlap.
template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL void zero_outputs(float * dst, int64_t dst_stride) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int t = 0; t < T; ++t) _mm512_storeu_ps(output(dst, dst_stride, r, t), _mm512_setzero_ps());
}

// Super-block s of each block's weights.
template <int T>
SORNAK_AVX512_VNNI_KERNEL inline void chunks_of(const uint8_t * tile_row, size_t tile_stride, int64_t s,
                                                size_t chunk_bytes, const uint8_t * (&chunk)[T]) {
#pragma GCC unroll 2
    // For T = 1 only t = 0 occurs and tile_stride drops out, which is why the single-block entry
    // points can pass 0.
    for (int t = 0; t < T; ++t) chunk[t] = tile_row + t * tile_stride + static_cast<size_t>(s) * chunk_bytes;
}

template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL inline void zero_sums(__m512i (&v)[R][T]) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int t = 0; t < T; ++t) v[r][t] = _mm512_setzero_si512();
}

// acc += part · block t's sub-block scales (one per weight row, in sc[t]).
template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL inline void add_scaled(__m512i (&acc)[R][T], const __m512i (&part)[R][T],
                                                 const __m512i (&sc)[T]) {
#pragma GCC unroll 8
    // The low 32 bits of the products are enough. With activations within ±127, a Q4_K
    // super-block's sum stays below 8 · 32 · 15 · 127 · 255 = 124,358,400, and a Q6_K one's
    // magnitude within 16 · 16 · 255 · 127 · 128 = 1,061,191,680, both inside int32.
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int t = 0; t < T; ++t) acc[r][t] = _mm512_add_epi32(acc[r][t], _mm512_mullo_epi32(part[r][t], sc[t]));
}

// The end of super-block s for K-quant blocks: each block's Finish over its rows' integer sums and
// their sums of `group` columns, added to the outputs; after the last, the tile's finish.
template <class Finish, int R, int T>
SORNAK_AVX512_VNNI_KERNEL inline void finish_super_block(const uint8_t * const (&chunk)[T], const __m512i (&acc)[R][T],
                                                         const TileRows<R> & x, int64_t s, int64_t groups, float * dst,
                                                         int64_t dst_stride, const TileFinish * last) {
#pragma GCC unroll 2
    // Blocks are the outer loop so that each chunk's Finish is built once and then serves all R
    // rows.
    for (int t = 0; t < T; ++t) {
        const Finish finish(chunk[t]);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            float * p = output(dst, dst_stride, r, t);
            __m512 out = _mm512_loadu_ps(p);
            // Each super-block has its own activation scale, so its integer sum must become floats
            // here, before the next super-block's is begun. `groups` steps to this super-block's
            // column sums: 8 per super-block for sums of 32 columns, 16 for sums of 16.
            finish.add(acc[r][t], x.scales[r][s], x.sums[r] + s * groups, out);
            // `last` is null until the final super-block, so the tile's finish is applied exactly
            // once, to the complete sum. It gets the outputs' position as a row offset and a
            // column within the tile.
            if (last) out = finished(*last, out, r * dst_stride, t * kTileRows);
            _mm512_storeu_ps(p, out);
        }
    }
}

// Each kernel takes T blocks of 16 weight rows, `tile_stride` bytes apart: with two, every
// activation broadcast feeds the dot products of both.
template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL void q4_product(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                          size_t qx_stride, float * dst, int64_t dst_stride,
                                          const TileFinish & finish) {
    const __m512i low = _mm512_set1_epi8(0x0F);
    // Only whole super-blocks are computed, hence k a multiple of 256. With k below 256 the loop
    // would not run, leaving the outputs at zero and unfinished.
    const int64_t blocks = k / kSuperBlock;
    // Q4_K takes the sums of 32 columns. For k = 512 the values fill bytes 0 to 511, the two
    // scales start at 512 and these sums at 520.
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    zero_outputs<R, T>(dst, dst_stride);

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk[T];
        chunks_of<T>(tile_row, tile_stride, s, kChunkBytes, chunk);
        // `acc` gathers the scaled sub-blocks of one super-block and `part` the raw sums of one
        // sub-block. For 6 rows and two blocks that is 24 vectors, and with four of weights, two
        // of activations and the mask 31 of the 32 registers.
        __m512i acc[R][T];
        zero_sums<R, T>(acc);
        for (int j = 0; j < 8; ++j) {
            __m512i part[R][T];
            zero_sums<R, T>(part);
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                __m512i lo[T], hi[T];
#pragma GCC unroll 2
                for (int t = 0; t < T; ++t) {
                    // These 64 bytes hold eight columns of each of the 16 rows: the low nibbles
                    // are columns u · 4 to u · 4 + 3 of the sub-block, the high nibbles the
                    // columns 16 further on.
                    const __m512i v = load512(chunk[t] + (j * 4 + u) * 64);
                    lo[t] = _mm512_and_si512(v, low);
                    // There is no shift of single bytes, so 16-bit lanes are shifted and the mask
                    // removes the bits that cross over from the neighbouring byte: 0xAB5C becomes
                    // 0x0AB5, then 0x0A05, the high nibbles A and 5.
                    hi[t] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
                }
                // For s = 1, j = 2, u = 3 this is 256 + 64 + 12 = 332: the low nibbles meet
                // columns 332 to 335, the high ones 348 to 351.
                const int64_t col = s * kSuperBlock + j * 32 + u * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    // The dot product takes its first factor as unsigned and its second as signed,
                    // so the weights must come first and the activations second.
                    const __m512i a = broadcast4(x.values[r] + col), b = broadcast4(x.values[r] + col + 16);
#pragma GCC unroll 2
                    for (int t = 0; t < T; ++t)
                        part[r][t] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(part[r][t], lo[t], a), hi[t], b);
                }
            }
            __m512i sc[T];
#pragma GCC unroll 2
            // One unsigned scale byte per weight row covers all 32 columns of sub-block j, so a
            // single multiplication per row, after the four steps, scales the whole sub-block.
            for (int t = 0; t < T; ++t)
                sc[t] = _mm512_cvtepu8_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk[t] + kChunkScales + j * kTileRows)));
            add_scaled<R, T>(acc, part, sc);
        }
        finish_super_block<Q4Finish, R, T>(chunk, acc, x, s, 8, dst, dst_stride, s + 1 == blocks ? &finish : nullptr);
    }
}

template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL void q6_product(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                          size_t qx_stride, float * dst, int64_t dst_stride,
                                          const TileFinish & finish) {
    const int64_t blocks = k / kSuperBlock;
    // Q6_K takes the sums of 16 columns, which lie behind those of 32. The 16 passed to
    // finish_super_block below has to match this choice.
    const TileRows<R> x(qx, qx_stride, k, sums16_offset(k));
    zero_outputs<R, T>(dst, dst_stride);

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk[T];
        chunks_of<T>(tile_row, tile_stride, s, kQ6ChunkBytes, chunk);
        __m512i acc[R][T];
        zero_sums<R, T>(acc);
        // Sixteen sub-blocks of four steps of four columns make up the 256. Weights are whole
        // bytes here, so each load feeds one dot product per row rather than two.
        for (int j = 0; j < 16; ++j) {
            __m512i part[R][T];
            zero_sums<R, T>(part);
#pragma GCC unroll 4
            for (int step = 0; step < 4; ++step) {
                __m512i v[T];
#pragma GCC unroll 2
                for (int t = 0; t < T; ++t) v[t] = load512(chunk[t] + (j * 4 + step) * 64);
                // For s = 0, j = 5, step = 2 this is column 88, whose weights start at byte 22 ·
                // 64 = 1408 of the chunk.
                const int64_t col = s * kSuperBlock + j * 16 + step * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    const __m512i a = broadcast4(x.values[r] + col);
#pragma GCC unroll 2
                    for (int t = 0; t < T; ++t) part[r][t] = _mm512_dpbusd_epi32(part[r][t], v[t], a);
                }
            }
            __m512i sc[T];
#pragma GCC unroll 2
            // Unlike Q4_K's, these scales are signed and must be sign-extended: a byte 0xFF is −1,
            // not 255.
            for (int t = 0; t < T; ++t)
                sc[t] = _mm512_cvtepi8_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk[t] + kQ6ChunkScales + j * kTileRows)));
            add_scaled<R, T>(acc, part, sc);
        }
        finish_super_block<Q6Finish, R, T>(chunk, acc, x, s, 16, dst, dst_stride, s + 1 == blocks ? &finish : nullptr);
    }
}

// The stored q + 128 is the dot products' unsigned operand; each block's sums start at −128 · Σqx.
template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL void q8_product(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                          size_t qx_stride, float * dst, int64_t dst_stride,
                                          const TileFinish & finish) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    zero_outputs<R, T>(dst, dst_stride);

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk[T];
        chunks_of<T>(tile_row, tile_stride, s, kQ8ChunkBytes, chunk);
        // The sums of a super-block are floats here, since every 32-column block brings float
        // scales of its own; only the sums inside one block are integers.
        __m512 acc[R][T];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            __m512i part[R][T];
#pragma GCC unroll 8
            // Starting from the correction saves a subtraction later. A weight of −3 is stored as
            // 125; against an activation of 10 it gives −1280 + 1250 = −30, which is −3 · 10.
            for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
                for (int t = 0; t < T; ++t) part[r][t] = _mm512_set1_epi32(-128 * x.sums[r][s * 8 + j]);
#pragma GCC unroll 8
            for (int step = 0; step < 8; ++step) {
                __m512i v[T];
#pragma GCC unroll 2
                for (int t = 0; t < T; ++t) v[t] = load512(chunk[t] + (j * 8 + step) * 64);
                const int64_t col = s * kSuperBlock + j * 32 + step * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    const __m512i a = broadcast4(x.values[r] + col);
#pragma GCC unroll 2
                    for (int t = 0; t < T; ++t) part[r][t] = _mm512_dpbusd_epi32(part[r][t], v[t], a);
                }
            }
#pragma GCC unroll 2
            // The block's 16 scales are fetched once and used for all R rows. The correction is
            // already in `part`, so it is scaled along with the products.
            for (int t = 0; t < T; ++t) {
                const __m512 d = Q8Steps::scales(chunk[t], j);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) Q8Steps::add_block(part[r][t], d, acc[r][t]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int t = 0; t < T; ++t) {
                float * p = output(dst, dst_stride, r, t);
                __m512 out = _mm512_loadu_ps(p);
                // The super-block's activation scale is applied only now, once per row and block,
                // and the result joins the outputs kept in memory.
                Q8Steps::finish(acc[r][t], x.scales[r][s], out);
                if (s + 1 == blocks) out = finished(finish, out, r * dst_stride, t * kTileRows);
                _mm512_storeu_ps(p, out);
            }
    }
}

}  // namespace

// for_rows turns the run-time row count into a template argument, so every loop over rows has a
// constant length. A count outside 1 to 8 matches no kernel and leaves dst untouched.
void q4k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q4_product<decltype(r)::value, 1>(tile_row, 0, k, qx, stride, dst, dst_stride, finish); });
}

void q6k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q6_product<decltype(r)::value, 1>(tile_row, 0, k, qx, stride, dst, dst_stride, finish); });
}

void q8_0_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                   float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q8_product<decltype(r)::value, 1>(tile_row, 0, k, qx, stride, dst, dst_stride, finish); });
}

// Takes 1 to 6 rows; any other count runs nothing. Each output goes through the same operations in
// the same order as in the single-block product, merely interleaved with the other block's, so the
// bits agree.
void q4k_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                  size_t stride, int rows, float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kAvx512PairActivations>(rows, [&](auto r) {
        q4_product<decltype(r)::value, 2>(tile_row, tile_stride, k, qx, stride, dst, dst_stride, finish);
    });
}

void q6k_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                  size_t stride, int rows, float * dst, int64_t dst_stride, const TileFinish & finish) {
    for_rows<kAvx512PairActivations>(rows, [&](auto r) {
        q6_product<decltype(r)::value, 2>(tile_row, tile_stride, k, qx, stride, dst, dst_stride, finish);
    });
}

void q8_0_pair_product_avx512_vnni(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                   size_t stride, int rows, float * dst, int64_t dst_stride,
                                   const TileFinish & finish) {
    for_rows<kAvx512PairActivations>(rows, [&](auto r) {
        q8_product<decltype(r)::value, 2>(tile_row, tile_stride, k, qx, stride, dst, dst_stride, finish);
    });
}

}  // namespace sornak

#else

namespace sornak {

// On other processors the entry points exist only so that references to them link. They write
// nothing to dst, so this path must not be chosen there.
void q4k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                  const TileFinish &) {}
void q6k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                  const TileFinish &) {}
void q8_0_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                   const TileFinish &) {}
void q4k_pair_product_avx512_vnni(const uint8_t *, size_t, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                  const TileFinish &) {}
void q6k_pair_product_avx512_vnni(const uint8_t *, size_t, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                  const TileFinish &) {}
void q8_0_pair_product_avx512_vnni(const uint8_t *, size_t, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                   const TileFinish &) {}

}  // namespace sornak

#endif
