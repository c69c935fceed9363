// Portable stand-ins for the VNNI, AVX-512 and AMX intrinsics of the int8 tile kernels, written from the
// instruction set's definitions, so that those kernels' own sources can be built a second time
// and checked on any AVX2 processor. Force-included before the kernel sources (see the CMake list
// beside this file); the kernels' function targets then ask for AVX2 only.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define SORNAK_KERNEL_TARGETS
// The attribute enables these instructions function by function, whatever the file's compile flags
// are. F16C is among them because mm512_cvtph_ps below calls _cvtsh_ss.
#define SORNAK_AVX2_KERNEL __attribute__((target("avx2,fma,f16c")))
#define SORNAK_AVX_VNNI_KERNEL SORNAK_AVX2_KERNEL
#define SORNAK_AVX512_VNNI_KERNEL SORNAK_AVX2_KERNEL
#define SORNAK_AMX_INT8_KERNEL SORNAK_AVX2_KERNEL

namespace int8_standins {

// A vector register seen as an array, lane 0 at the lowest address as in memory. The functions
// below do their arithmetic on these arrays, so __m512 and __m512i serve only as 64-byte
// containers.
template <class T, size_t N>
struct Lanes {
    T v[N];
};

// The lane count follows from the sizes: a __m512i read as uint16_t gives 32 lanes, as int32_t 16.
// The copy avoids reading the vector through a pointer of another type.
template <class T, class V>
SORNAK_AVX2_KERNEL inline Lanes<T, sizeof(V) / sizeof(T)> lanes(const V & v) {
    Lanes<T, sizeof(V) / sizeof(T)> l;
    std::memcpy(l.v, &v, sizeof(V));
    return l;
}

// The inverse of lanes(). V has to be named by the caller, while T and N come from the argument.
template <class V, class T, size_t N>
SORNAK_AVX2_KERNEL inline V vec(const Lanes<T, N> & l) {
    // Stops a wrong lane type or count at compile time, such as 16 words for a 64-byte vector.
    static_assert(sizeof(V) == sizeof(T) * N);
    V v;
    std::memcpy(&v, l.v, sizeof(V));
    return v;
}

// Integer lanes wrap as the instructions do (computed unsigned, so without overflow).
inline int32_t wrap(int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))); }

// VPDPBUSD: each 32-bit lane plus the four products of a's unsigned bytes with b's signed bytes.
template <class V>
SORNAK_AVX2_KERNEL inline V dpbusd(V src, V a, V b) {
    auto s = lanes<int32_t>(src);
    const auto ua = lanes<uint8_t>(a);
    const auto sb = lanes<int8_t>(b);
    for (size_t i = 0; i < sizeof(V) / 4; ++i) {
        // The sum is kept in 64 bits and wrapped once at the end. Four products lie between 4 ·
        // 255 · (-128) = -130560 and 4 · 255 · 127 = 129540, and nothing saturates on the way,
        // neither the products nor the total.
        int64_t sum = s.v[i];
        for (size_t j = 0; j < 4; ++j) sum += static_cast<int64_t>(ua.v[4 * i + j]) * sb.v[4 * i + j];
        s.v[i] = wrap(sum);
    }
    return vec<V>(s);
}

// The names here drop the intrinsics' leading underscore, so that the macros at the end of the
// header can map one to the other.
SORNAK_AVX2_KERNEL inline __m256i mm256_dpbusd_avx_epi32(__m256i src, __m256i a, __m256i b) {
    return dpbusd(src, a, b);
}
SORNAK_AVX2_KERNEL inline __m512i mm512_dpbusd_epi32(__m512i src, __m512i a, __m512i b) { return dpbusd(src, a, b); }

SORNAK_AVX2_KERNEL inline __m512i mm512_setzero_si512() { return vec<__m512i>(Lanes<int32_t, 16>{}); }
SORNAK_AVX2_KERNEL inline __m512 mm512_setzero_ps() { return vec<__m512>(Lanes<float, 16>{}); }

// Builds a vector by calling f with each lane index in turn. T, N and V are given by the caller;
// the lambda may capture by reference because it is used up before the call returns.
template <class T, size_t N, class V, class F>
SORNAK_AVX2_KERNEL inline V each(F f) {
    Lanes<T, N> l;
    for (size_t i = 0; i < N; ++i) l.v[i] = f(i);
    return vec<V>(l);
}

SORNAK_AVX2_KERNEL inline __m512i mm512_set1_epi32(int x) {
    return each<int32_t, 16, __m512i>([&](size_t) { return x; });
}
// Whether plain char is signed depends on the platform; the cast fixes the lane type and keeps the
// bits.
SORNAK_AVX2_KERNEL inline __m512i mm512_set1_epi8(char x) {
    return each<int8_t, 64, __m512i>([&](size_t) { return static_cast<int8_t>(x); });
}
SORNAK_AVX2_KERNEL inline __m512 mm512_set1_ps(float x) {
    return each<float, 16, __m512>([&](size_t) { return x; });
}

SORNAK_AVX2_KERNEL inline __m512i mm512_add_epi32(__m512i a, __m512i b) {
    const auto x = lanes<int32_t>(a), y = lanes<int32_t>(b);
    // Adding in 64 bits cannot overflow, so 2147483647 + 1 reaches wrap() intact and becomes
    // -2147483648, as in the instruction.
    return each<int32_t, 16, __m512i>([&](size_t i) { return wrap(int64_t{x.v[i]} + y.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512i mm512_sub_epi32(__m512i a, __m512i b) {
    const auto x = lanes<int32_t>(a), y = lanes<int32_t>(b);
    return each<int32_t, 16, __m512i>([&](size_t i) { return wrap(int64_t{x.v[i]} - y.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512i mm512_mullo_epi32(__m512i a, __m512i b) {  // the low 32 bits
    const auto x = lanes<int32_t>(a), y = lanes<int32_t>(b);
    // The product of two 32-bit values fits in 64 bits, so wrap() sees it whole and keeps its low
    // half.
    return each<int32_t, 16, __m512i>([&](size_t i) { return wrap(int64_t{x.v[i]} * y.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512i mm512_slli_epi32(__m512i a, unsigned n) {
    const auto x = lanes<uint32_t>(a);
    // A C++ shift by 32 or more is undefined, whereas the instruction yields zero, hence the
    // explicit case.
    return each<uint32_t, 16, __m512i>([&](size_t i) { return n > 31 ? 0u : x.v[i] << n; });
}
// Bits cross from the high byte of each word into the low one: 0xABCD >> 4 is 0x0ABC, whose low
// byte is 0xBC. A caller that wants the high nibble of every byte has to mask with 0x0F
// afterwards.
SORNAK_AVX2_KERNEL inline __m512i mm512_srli_epi16(__m512i a, unsigned n) {
    const auto x = lanes<uint16_t>(a);
    return each<uint16_t, 32, __m512i>(
        [&](size_t i) { return static_cast<uint16_t>(n > 15 ? 0u : static_cast<unsigned>(x.v[i]) >> n); });
}
SORNAK_AVX2_KERNEL inline __m512i mm512_and_si512(__m512i a, __m512i b) {
    const auto x = lanes<uint64_t>(a), y = lanes<uint64_t>(b);
    // A bitwise AND does not depend on the lane width; 64-bit lanes just need the fewest steps.
    return each<uint64_t, 8, __m512i>([&](size_t i) { return x.v[i] & y.v[i]; });
}
// VPMADDWD: adjacent pairs of signed 16-bit products summed into 32 bits.
SORNAK_AVX2_KERNEL inline __m512i mm512_madd_epi16(__m512i a, __m512i b) {
    const auto x = lanes<int16_t>(a), y = lanes<int16_t>(b);
    // The sum leaves the 32-bit range in one case only, when all four inputs are -32768: 2 · 2^30
    // = 2^31, which wraps to -2^31.
    return each<int32_t, 16, __m512i>(
        [&](size_t i) { return wrap(int64_t{x.v[2 * i]} * y.v[2 * i] + int64_t{x.v[2 * i + 1]} * y.v[2 * i + 1]); });
}

SORNAK_AVX2_KERNEL inline __m512 mm512_cvtepi32_ps(__m512i a) {
    const auto x = lanes<int32_t>(a);
    return each<float, 16, __m512>([&](size_t i) { return static_cast<float>(x.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512 mm512_add_ps(__m512 a, __m512 b) {
    const auto x = lanes<float>(a), y = lanes<float>(b);
    return each<float, 16, __m512>([&](size_t i) { return x.v[i] + y.v[i]; });
}
SORNAK_AVX2_KERNEL inline __m512 mm512_mul_ps(__m512 a, __m512 b) {
    const auto x = lanes<float>(a), y = lanes<float>(b);
    return each<float, 16, __m512>([&](size_t i) { return x.v[i] * y.v[i]; });
}
SORNAK_AVX2_KERNEL inline __m512 mm512_fmadd_ps(__m512 a, __m512 b, __m512 c) {  // a·b + c, rounded once
    const auto x = lanes<float>(a), y = lanes<float>(b), z = lanes<float>(c);
    // std::fma rounds once, as the instruction does. A separate multiplication and addition could
    // change the last bit of a result.
    return each<float, 16, __m512>([&](size_t i) { return std::fma(x.v[i], y.v[i], z.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512 mm512_fnmadd_ps(__m512 a, __m512 b, __m512 c) {  // −a·b + c, rounded once
    const auto x = lanes<float>(a), y = lanes<float>(b), z = lanes<float>(c);
    // Negating a float is exact, so the result is still rounded only once.
    return each<float, 16, __m512>([&](size_t i) { return std::fma(-x.v[i], y.v[i], z.v[i]); });
}

SORNAK_AVX2_KERNEL inline __m512i mm512_loadu_si512(const void * p) {
    __m512i v;
    // Copying bytes asks for no alignment of p, but all 64 bytes must be readable.
    std::memcpy(&v, p, sizeof(v));
    return v;
}
SORNAK_AVX2_KERNEL inline void mm512_storeu_ps(float * p, __m512 v) { std::memcpy(p, &v, sizeof(v)); }
SORNAK_AVX2_KERNEL inline __m512 mm512_loadu_ps(const float * p) {
    __m512 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

SORNAK_AVX2_KERNEL inline __m512 mm512_cvtph_ps(__m256i halves) {
    const auto h = lanes<uint16_t>(halves);
    Lanes<float, 16> f;
    // Every half-precision value has an exact float, so this conversion does not round. The loop
    // sits in the function itself, where F16C is enabled for _cvtsh_ss.
    for (size_t i = 0; i < 16; ++i) f.v[i] = _cvtsh_ss(h.v[i]);
    return vec<__m512>(f);
}

// Widening moves: 16 bytes to 16 dwords, 32 bytes to 32 words, zero- or sign-extended.
template <class To, class From, size_t N, class V, class Src>
SORNAK_AVX2_KERNEL inline V widen(Src src) {
    // From decides how the bytes are extended: 0xFF becomes 255 when read as uint8_t and -1 when
    // read as int8_t. N must match the source's lane count, 16 for a __m128i and 32 for a __m256i.
    const auto x = lanes<From>(src);
    return each<To, N, V>([&](size_t i) { return static_cast<To>(x.v[i]); });
}
SORNAK_AVX2_KERNEL inline __m512i mm512_cvtepu8_epi32(__m128i a) { return widen<int32_t, uint8_t, 16, __m512i>(a); }
SORNAK_AVX2_KERNEL inline __m512i mm512_cvtepi8_epi32(__m128i a) { return widen<int32_t, int8_t, 16, __m512i>(a); }
SORNAK_AVX2_KERNEL inline __m512i mm512_cvtepu8_epi16(__m256i a) { return widen<int16_t, uint8_t, 32, __m512i>(a); }
SORNAK_AVX2_KERNEL inline __m512i mm512_cvtepi8_epi16(__m256i a) { return widen<int16_t, int8_t, 32, __m512i>(a); }

SORNAK_AVX2_KERNEL inline void mm512_storeu_si512(void * p, __m512i v) { std::memcpy(p, &v, sizeof(v)); }

// AMX tiles: eight registers of up to 16 rows of 64 bytes, shaped by the loaded configuration
// (palette 1: byte 0 the palette, bytes 16-47 each tile's bytes per row, bytes 48-63 its rows).
struct TileState {
    // Zero until a configuration is loaded, and with zero rows and bytes the loads, stores and
    // products below move nothing.
    uint16_t bytes_per_row[8] = {};
    uint8_t rows[8] = {};
    alignas(64) uint8_t data[8][16][64] = {};
};
// Tile registers belong to a thread, so each thread has to load its own configuration before it
// uses them. Being inline, this is one object per thread across all sources that include the
// header.
inline thread_local TileState tiles;

inline void tile_loadconfig(const void * config) {
    const auto * c = static_cast<const uint8_t *>(config);
    // Loading a configuration also clears the tiles' contents, so data loaded earlier does not
    // survive it.
    tiles = TileState{};
    if (c[0] != 1) return;  // palette 0 leaves the tiles unconfigured
    for (int t = 0; t < 8; ++t) {
        // For tile 3 this reads bytes 22 and 23, and its row count is byte 51. The shape must stay
        // within 16 rows of 64 bytes, the size of `data`, since the loops below rely on it.
        std::memcpy(&tiles.bytes_per_row[t], c + 16 + 2 * t, 2);
        tiles.rows[t] = c[48 + t];
    }
}
inline void tile_release() { tiles = TileState{}; }
// Clears the contents only; the tile keeps its configured shape.
inline void tile_zero(int t) { std::memset(tiles.data[t], 0, sizeof(tiles.data[t])); }
inline void tile_loadd(int t, const void * base, size_t stride) {
    // Clearing first leaves zeros, not old values, outside the configured shape.
    tile_zero(t);
    for (int r = 0; r < tiles.rows[t]; ++r)
        std::memcpy(tiles.data[t][r], static_cast<const uint8_t *>(base) + r * stride, tiles.bytes_per_row[t]);
}
// Writes just the configured bytes of each row, so memory between the rows, when stride is larger,
// stays untouched.
inline void tile_stored(int t, void * base, size_t stride) {
    for (int r = 0; r < tiles.rows[t]; ++r)
        std::memcpy(static_cast<uint8_t *>(base) + r * stride, tiles.data[t][r], tiles.bytes_per_row[t]);
}
// TDPBSUD: c[m][n] (int32) += Σ over a's columns in groups of four of a[m][4g + i] · b[g][4n + i],
// a's bytes signed and b's unsigned.
inline void tile_dpbsud(int c, int a, int b) {
    for (int m = 0; m < tiles.rows[c]; ++m)
        for (int n = 0; n < tiles.bytes_per_row[c] / 4; ++n) {
            // Tiles are stored as bytes, so the 32-bit accumulator is copied out and back.
            int32_t sum;
            std::memcpy(&sum, tiles.data[c][m] + 4 * n, 4);
            int64_t total = sum;
            // Group g of a's columns meets row g of b, so b needs a quarter as many rows as a has
            // bytes per row: 16 for a full 64. For n = 3, g = 1 and i = 2 the product is a[m][6] ·
            // b[1][14].
            for (int g = 0; g < tiles.bytes_per_row[a] / 4; ++g)
                for (int i = 0; i < 4; ++i)
                    total += int64_t{static_cast<int8_t>(tiles.data[a][m][4 * g + i])} * tiles.data[b][g][4 * n + i];
            // Wrapping once after all groups gives the same bits as wrapping after each, because
            // both work modulo 2^32.
            sum = wrap(total);
            std::memcpy(tiles.data[c][m] + 4 * n, &sum, 4);
        }
}

}  // namespace int8_standins

#undef _mm256_dpbusd_avx_epi32
// From here on the kernels' calls reach the functions above. The macros come after <immintrin.h>
// and the definitions, which they would otherwise rewrite; each name is undefined first because a
// compiler's header may already define it as a macro.
#define _mm256_dpbusd_avx_epi32 int8_standins::mm256_dpbusd_avx_epi32
#undef _mm512_dpbusd_epi32
#define _mm512_dpbusd_epi32 int8_standins::mm512_dpbusd_epi32
#undef _mm512_setzero_si512
#define _mm512_setzero_si512 int8_standins::mm512_setzero_si512
#undef _mm512_setzero_ps
#define _mm512_setzero_ps int8_standins::mm512_setzero_ps
#undef _mm512_set1_epi32
#define _mm512_set1_epi32 int8_standins::mm512_set1_epi32
#undef _mm512_set1_epi8
#define _mm512_set1_epi8 int8_standins::mm512_set1_epi8
#undef _mm512_set1_ps
#define _mm512_set1_ps int8_standins::mm512_set1_ps
#undef _mm512_add_epi32
#define _mm512_add_epi32 int8_standins::mm512_add_epi32
#undef _mm512_sub_epi32
#define _mm512_sub_epi32 int8_standins::mm512_sub_epi32
#undef _mm512_mullo_epi32
#define _mm512_mullo_epi32 int8_standins::mm512_mullo_epi32
#undef _mm512_slli_epi32
#define _mm512_slli_epi32 int8_standins::mm512_slli_epi32
#undef _mm512_srli_epi16
#define _mm512_srli_epi16 int8_standins::mm512_srli_epi16
#undef _mm512_and_si512
#define _mm512_and_si512 int8_standins::mm512_and_si512
#undef _mm512_madd_epi16
#define _mm512_madd_epi16 int8_standins::mm512_madd_epi16
#undef _mm512_cvtepi32_ps
#define _mm512_cvtepi32_ps int8_standins::mm512_cvtepi32_ps
#undef _mm512_add_ps
#define _mm512_add_ps int8_standins::mm512_add_ps
#undef _mm512_mul_ps
#define _mm512_mul_ps int8_standins::mm512_mul_ps
#undef _mm512_fmadd_ps
#define _mm512_fmadd_ps int8_standins::mm512_fmadd_ps
#undef _mm512_fnmadd_ps
#define _mm512_fnmadd_ps int8_standins::mm512_fnmadd_ps
#undef _mm512_loadu_si512
#define _mm512_loadu_si512 int8_standins::mm512_loadu_si512
#undef _mm512_storeu_ps
#define _mm512_storeu_ps int8_standins::mm512_storeu_ps
#undef _mm512_loadu_ps
#define _mm512_loadu_ps int8_standins::mm512_loadu_ps
#undef _mm512_cvtph_ps
#define _mm512_cvtph_ps int8_standins::mm512_cvtph_ps
#undef _mm512_cvtepu8_epi32
#define _mm512_cvtepu8_epi32 int8_standins::mm512_cvtepu8_epi32
#undef _mm512_cvtepi8_epi32
#define _mm512_cvtepi8_epi32 int8_standins::mm512_cvtepi8_epi32
#undef _mm512_cvtepu8_epi16
#define _mm512_cvtepu8_epi16 int8_standins::mm512_cvtepu8_epi16
#undef _mm512_cvtepi8_epi16
#define _mm512_cvtepi8_epi16 int8_standins::mm512_cvtepi8_epi16
#undef _mm512_storeu_si512
#define _mm512_storeu_si512 int8_standins::mm512_storeu_si512
#undef _tile_loadconfig
// The six tile operations work on the shared `tiles` state, so they have to be replaced together:
// a real load would leave the emulated product without its data.
#define _tile_loadconfig int8_standins::tile_loadconfig
#undef _tile_release
#define _tile_release int8_standins::tile_release
#undef _tile_zero
#define _tile_zero int8_standins::tile_zero
#undef _tile_loadd
#define _tile_loadd int8_standins::tile_loadd
#undef _tile_stored
#define _tile_stored int8_standins::tile_stored
#undef _tile_dpbsud
#define _tile_dpbsud int8_standins::tile_dpbsud
