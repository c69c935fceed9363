#include <cstring>

#include "core/cpu_features.h"
#include "graph/bf16_kernels.h"
#include "graph/q4k_tiles.h"
#include "graph/q6k_tiles.h"
#include "graph/q8_0_tiles.h"

namespace sornak {

size_t bf16_panel_bytes(int64_t k, int64_t rows) {
    const int64_t groups = (rows + kBf16GroupRows - 1) / kBf16GroupRows;
    return static_cast<size_t>(groups) * bf16_group_bytes(k);
}

}  // namespace sornak

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_amx_bf16_kernels first.

namespace sornak {
namespace {

constexpr size_t kTileBytes = 1024;  // 16 rows of 64 bytes

// 32 floats as BF16, nearest even: a's 16 in the low half.
SORNAK_AMX_BF16_KERNEL inline __m512i to_bf16(__m512 a, __m512 b) {
    return (__m512i)_mm512_cvtne2ps_pbh(b, a);
}

SORNAK_AMX_BF16_KERNEL inline __m512i indices(const int32_t (&i)[16]) { return _mm512_loadu_si512(i); }

// Rows 4c … 4c + 3 of a vector of the 16 rows, each four times over: the layout of a step's
// values (row by row, four columns each) that holds them.
SORNAK_AMX_BF16_KERNEL inline __m512 by_step(__m512 rows, int c) {
    static constexpr int32_t kRows[4][16] = {{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
                                             {4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7},
                                             {8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11},
                                             {12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15}};
    return _mm512_permutexvar_ps(indices(kRows[c]), rows);
}

// A step of four columns of the 16 rows (f[c]: rows 4c … 4c + 3, four columns each) as its two
// pairs of columns, 64 bytes each from `pairs` on.
SORNAK_AMX_BF16_KERNEL inline void store_step(const __m512 (&f)[4], uint8_t * pairs) {
    static constexpr int32_t kFirst[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
    static constexpr int32_t kSecond[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};
    // Doubleword 2r of each holds row r's first pair, 2r + 1 its second.
    const __m512i rows0 = to_bf16(f[0], f[1]), rows8 = to_bf16(f[2], f[3]);
    _mm512_storeu_si512(pairs, _mm512_permutex2var_epi32(rows0, indices(kFirst), rows8));
    _mm512_storeu_si512(pairs + 64, _mm512_permutex2var_epi32(rows0, indices(kSecond), rows8));
}

// The 16 rows' values of a step from its 64 bytes (four per row) of unsigned integers q:
// q · scale + offset, scale and offset in the step's layout (by_step).
SORNAK_AMX_BF16_KERNEL inline void step_values(const __m128i (&q)[4], const __m512 (&scale)[4],
                                               const __m512 (&offset)[4], __m512 (&f)[4]) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c)
        f[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q[c])), scale[c], offset[c]);
}

SORNAK_AMX_BF16_KERNEL inline void load_step(const uint8_t * p, __m128i (&q)[4]) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) q[c] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * c));
}

// scale and offset of the rows (16 each) in the step's layout.
SORNAK_AMX_BF16_KERNEL inline void spread(__m512 scale, __m512 offset, __m512 (&s)[4], __m512 (&o)[4]) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        s[c] = by_step(scale, c);
        o[c] = by_step(offset, c);
    }
}

SORNAK_AMX_BF16_KERNEL inline __m512 halves(const uint8_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Q8_0: d · (stored − 128) per 32-column block.
SORNAK_AMX_BF16_KERNEL void q8_0_weights(const uint8_t * tile_row, int64_t k, uint8_t * out) {
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ8ChunkBytes;
        for (int j = 0; j < 8; ++j) {
            const __m512 d = halves(chunk + kQ8ChunkScales + j * 32);
            __m512 scale[4], offset[4], f[4];
            spread(d, _mm512_mul_ps(d, _mm512_set1_ps(-128.0f)), scale, offset);
            for (int t = 0; t < 8; ++t) {
                __m128i q[4];
                load_step(chunk + (j * 8 + t) * 64, q);
                step_values(q, scale, offset, f);
                store_step(f, out + static_cast<size_t>((s * kSuperBlock + j * 32 + t * 4) / 2) * 64);
            }
        }
    }
}

// Q6_K: d · scale_j · (q − 32) per 16-column sub-block.
SORNAK_AMX_BF16_KERNEL void q6k_weights(const uint8_t * tile_row, int64_t k, uint8_t * out) {
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        const __m512 d = halves(chunk + kQ6ChunkD);
        for (int j = 0; j < 16; ++j) {
            const __m512 sc = _mm512_mul_ps(
                d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows)))));
            __m512 scale[4], offset[4], f[4];
            spread(sc, _mm512_mul_ps(sc, _mm512_set1_ps(-32.0f)), scale, offset);
            for (int t = 0; t < 4; ++t) {
                __m128i q[4];
                load_step(chunk + (j * 4 + t) * 64, q);
                step_values(q, scale, offset, f);
                store_step(f, out + static_cast<size_t>((s * kSuperBlock + j * 16 + t * 4) / 2) * 64);
            }
        }
    }
}

// Q4_K: d · scale_j · q − dmin · min_j per 32-column sub-block; each step's low nibbles are
// columns 4u … 4u + 3 of the sub-block, its high nibbles those 16 on.
SORNAK_AMX_BF16_KERNEL void q4k_weights(const uint8_t * tile_row, int64_t k, uint8_t * out) {
    const __m128i low = _mm_set1_epi8(0x0F);
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        const __m512 d = halves(chunk + kChunkD), dmin = halves(chunk + kChunkDmin);
        alignas(64) float mins[8][16];
        for (int j = 0; j < 8; ++j)
            for (int row = 0; row < 16; ++row)
                mins[j][row] = chunk[kChunkMins + static_cast<size_t>(((j / 2) * 2 + row / 8) * 16 + (row % 8) * 2 + j % 2)];
        for (int j = 0; j < 8; ++j) {
            const __m512 sc = _mm512_mul_ps(
                d, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows)))));
            const __m512 m = _mm512_mul_ps(_mm512_mul_ps(dmin, _mm512_loadu_ps(mins[j])), _mm512_set1_ps(-1.0f));
            __m512 scale[4], offset[4], f[4];
            spread(sc, m, scale, offset);
            for (int u = 0; u < 4; ++u) {
                __m128i q[4], nibbles[4];
                load_step(chunk + (j * 4 + u) * 64, q);
                const int64_t column = s * kSuperBlock + j * 32 + u * 4;
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c) nibbles[c] = _mm_and_si128(q[c], low);
                step_values(nibbles, scale, offset, f);
                store_step(f, out + static_cast<size_t>(column / 2) * 64);
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c) nibbles[c] = _mm_and_si128(_mm_srli_epi16(q[c], 4), low);
                step_values(nibbles, scale, offset, f);
                store_step(f, out + static_cast<size_t>((column + 16) / 2) * 64);
            }
        }
    }
}

// F16: each column's 16 values are whole already; pairs of columns interleaved row by row.
SORNAK_AMX_BF16_KERNEL void f16_weights(const uint8_t * tile_row, int64_t k, uint8_t * out) {
    alignas(64) int16_t interleave[32];
    for (int r = 0; r < 16; ++r) {
        interleave[2 * r] = static_cast<int16_t>(r);
        interleave[2 * r + 1] = static_cast<int16_t>(16 + r);
    }
    const __m512i order = _mm512_loadu_si512(interleave);
    const __m512 zero = _mm512_setzero_ps();
    for (int64_t c = 0; c < bf16_columns(k); c += 2) {
        const __m512 first = c < k ? halves(tile_row + c * 32) : zero;
        const __m512 second = c + 1 < k ? halves(tile_row + (c + 1) * 32) : zero;
        _mm512_storeu_si512(out + c / 2 * 64, _mm512_permutexvar_epi16(order, to_bf16(first, second)));
    }
}

// The tile registers' shapes (palette 1): every tile 16 rows of 64 bytes. Tiles 0 and 1 hold the
// activation rows 0-15 and 16-31, 2 and 3 the weights of the first and second block, 4-7 the sums.
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t bytes_per_row[16] = {};
    uint8_t rows[16] = {};
};

// A tile of sums to `rows` (1 to 16) rows of 16 outputs.
template <int T>
SORNAK_AMX_BF16_KERNEL inline void store_sums(int rows, float * dst, int64_t dst_stride) {
    if (rows >= 16) {
        _tile_stored(T, dst, dst_stride * sizeof(float));
        return;
    }
    alignas(64) float sums[16][16];
    _tile_stored(T, sums, 64);
    for (int r = 0; r < rows; ++r) std::memcpy(dst + r * dst_stride, sums[r], sizeof(sums[r]));
}

}  // namespace

SORNAK_AMX_BF16_KERNEL void bf16_pack_rows(const float * x, int64_t x_stride, int64_t k, int64_t rows, int64_t r0,
                                           int64_t r1, uint8_t * out) {
    const int64_t steps = bf16_columns(k) / kBf16Step;
    for (int64_t r = r0; r < r1; ++r) {
        uint8_t * row = out + static_cast<size_t>((r / 16) * steps) * kTileBytes + static_cast<size_t>(r % 16) * 64;
        const float * xr = x + r * x_stride;
        for (int64_t s = 0; s < steps; ++s) {
            __m512i v = _mm512_setzero_si512();
            const int64_t c = s * kBf16Step;
            if (r < rows && c + kBf16Step <= k) {
                v = to_bf16(_mm512_loadu_ps(xr + c), _mm512_loadu_ps(xr + c + 16));
            } else if (r < rows) {
                alignas(64) float tail[kBf16Step] = {};
                std::memcpy(tail, xr + c, static_cast<size_t>(k - c) * sizeof(float));
                v = to_bf16(_mm512_loadu_ps(tail), _mm512_loadu_ps(tail + 16));
            }
            _mm512_storeu_si512(row + static_cast<size_t>(s) * kTileBytes, v);
        }
    }
}

void bf16_weights(TiledFormat format, const uint8_t * tile_row, size_t block_bytes, int64_t k, bool pair,
                  uint8_t * out) {
    const size_t half = bf16_weight_bytes(k) / 2;
    for (int b = 0; b < (pair ? 2 : 1); ++b) {
        const uint8_t * block = tile_row + b * block_bytes;
        uint8_t * to = out + b * half;
        switch (format) {
            case TiledFormat::kQ4K:
                q4k_weights(block, k, to);
                break;
            case TiledFormat::kQ6K:
                q6k_weights(block, k, to);
                break;
            case TiledFormat::kQ8_0:
                q8_0_weights(block, k, to);
                break;
            case TiledFormat::kF16:
                f16_weights(block, k, to);
                break;
            case TiledFormat::kNone:
                break;
        }
    }
}

SORNAK_AMX_BF16_KERNEL void bf16_begin() {
    TileConfig c;
    for (int t = 0; t < 8; ++t) {
        c.rows[t] = 16;
        c.bytes_per_row[t] = 64;
    }
    _tile_loadconfig(&c);
}

SORNAK_AMX_BF16_KERNEL void bf16_end() { _tile_release(); }

SORNAK_AMX_BF16_KERNEL void bf16_group_product(const uint8_t * w, bool pair, int64_t k, const uint8_t * group, int rows,
                                               float * dst, int64_t dst_stride) {
    const int64_t steps = bf16_columns(k) / kBf16Step;
    const size_t tiles = static_cast<size_t>(steps) * kTileBytes;  // of one block, or of 16 rows of the panel
    const uint8_t * a1 = group + tiles;
    const uint8_t * w1 = w + tiles;
    const bool second = rows > 16;
    _tile_zero(4);
    _tile_zero(5);
    _tile_zero(6);
    _tile_zero(7);
    for (size_t at = 0; at < tiles; at += kTileBytes) {
        _tile_loadd(0, group + at, 64);
        _tile_loadd(2, w + at, 64);
        _tile_dpbf16ps(4, 0, 2);
        if (second) {
            _tile_loadd(1, a1 + at, 64);
            _tile_dpbf16ps(5, 1, 2);
        }
        if (pair) {
            _tile_loadd(3, w1 + at, 64);
            _tile_dpbf16ps(6, 0, 3);
            if (second) _tile_dpbf16ps(7, 1, 3);
        }
    }
    store_sums<4>(rows, dst, dst_stride);
    if (pair) store_sums<6>(rows, dst + kTileRows, dst_stride);
    if (second) {
        store_sums<5>(rows - 16, dst + 16 * dst_stride, dst_stride);
        if (pair) store_sums<7>(rows - 16, dst + 16 * dst_stride + kTileRows, dst_stride);
    }
}

}  // namespace sornak

#else

namespace sornak {

void bf16_pack_rows(const float *, int64_t, int64_t, int64_t, int64_t, int64_t, uint8_t *) {}
void bf16_weights(TiledFormat, const uint8_t *, size_t, int64_t, bool, uint8_t *) {}
void bf16_begin() {}
void bf16_end() {}
void bf16_group_product(const uint8_t *, bool, int64_t, const uint8_t *, int, float *, int64_t) {}

}  // namespace sornak

#endif
