#include "kernels/q4k_tiles.h"

#include <cstring>

#include "kernels/tiled_matrix.h"

namespace sornak {
namespace {

// Q4_K's block of 256 columns: d and dmin (F16), twelve bytes of 6-bit scales and mins, then 128
// bytes of 4-bit values (sub-blocks 2i and 2i+1 in the low and high nibbles of bytes 32i..32i+31).
constexpr size_t kQ4kBlockBytes = 144;
constexpr size_t kQ4kScales = 4;
constexpr size_t kQ4kValues = 16;

// The scale and min of sub-block j from the twelve packed bytes.
void scale_min(const uint8_t * q, int j, uint8_t * scale, uint8_t * min) {
    if (j < 4) {
        *scale = q[j] & 63;
        *min = q[j + 4] & 63;
    } else {
        *scale = static_cast<uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *min = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One super-block of one row into its chunk.
void tile_block(const uint8_t * block, int row, uint8_t * chunk) {
    const int half = row / 8, r8 = row % 8;
    const uint8_t * qs = block + kQ4kValues;
    for (int j = 0; j < 8; ++j) {
        const uint8_t * pair = qs + 32 * (j / 2);
        for (int u = 0; u < 4; ++u) {
            const uint32_t lo = load_u32(pair + 4 * u), hi = load_u32(pair + 4 * u + 16);
            const uint32_t packed = (j % 2 == 0) ? (lo & 0x0F0F0F0Fu) | ((hi & 0x0F0F0F0Fu) << 4)
                                                 : ((lo >> 4) & 0x0F0F0F0Fu) | (hi & 0xF0F0F0F0u);
            std::memcpy(chunk + static_cast<size_t>(((j * 4 + u) * 2 + half) * 32 + r8 * 4), &packed, 4);
        }
        uint8_t scale = 0, min = 0;
        scale_min(block + kQ4kScales, j, &scale, &min);
        chunk[kChunkScales + static_cast<size_t>(j * kTileRows + row)] = scale;
        chunk[kChunkMins + static_cast<size_t>(((j / 2) * 2 + half) * 16 + r8 * 2 + j % 2)] = min;
    }
    std::memcpy(chunk + kChunkD + 2 * row, block, 2);
    std::memcpy(chunk + kChunkDmin + 2 * row, block + 2, 2);
}

}  // namespace

void q4k_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst) {
    tile_super_blocks(src, k, block0, block1, dst, kQ4kBlockBytes, kChunkBytes, &tile_block);
}

}  // namespace sornak
