// The VNNI and AMX paths' tile products built from their own sources over portable stand-ins
// (simd_standins.h), for tests on processors that lack those instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace int8_standins {

// The engine's TileFinish (tile_finish.h), which is a type of the engine's namespace in each build.
struct Finish {
    const float * bias = nullptr;
    const float * residual = nullptr;
    float scale = 1.0f;
};

using TileProduct = void (*)(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                             float * dst, int64_t dst_stride, const Finish & finish);
using PairProduct = void (*)(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                             size_t qx_stride, int rows, float * dst, int64_t dst_stride, const Finish & finish);

// The Int8TileKernels of one path, built over the stand-ins (its format codes are TiledFormat's).
struct Path {
    const char * name;
    TileProduct q4k;
    TileProduct q6k;
    TileProduct q8_0;
    int rows;  // activation rows a call takes at most
    void (*begin)(int format);
    void (*end)();
    PairProduct q4k_pair, q6k_pair, q8_0_pair;  // null where the path has none
    int pair_rows;
};

// AVX-VNNI, AVX-512 VNNI and AMX-INT8.
std::vector<Path> standin_paths();

// The AVX-512 kernels of the tiled F16 product (f16_kernels.h) and the rows a call takes at most.
struct F16Kernel {
    TileProduct product;
    int rows;
    PairProduct pair;
    int pair_rows;
};
F16Kernel standin_f16_avx512();

}  // namespace int8_standins
