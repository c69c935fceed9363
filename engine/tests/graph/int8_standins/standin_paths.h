// The VNNI and AMX paths' tile products built from their own sources over portable stand-ins
// (simd_standins.h), for tests on processors that lack those instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace int8_standins {

using TileProduct = void (*)(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                             float * dst, int64_t dst_stride);

struct Path {
    const char * name;
    TileProduct q4k;
    TileProduct q6k;
    int rows;  // activation rows a call takes at most
};

// AVX-VNNI, AVX-512 VNNI and AMX-INT8.
std::vector<Path> standin_paths();

}  // namespace int8_standins
