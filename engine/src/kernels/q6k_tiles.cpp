#include "kernels/q6k_tiles.h"

#include <cstring>

#include "kernels/tiled_matrix.h"

namespace sornak {
namespace {

// Q6_K's block of 256 columns: 128 bytes of low nibbles, 64 bytes of high bit pairs, sixteen
// signed scales (one per 16 columns), then d (F16). Column 128h + 32g + l takes the low nibble of
// ql[64h + 32(g % 2) + l] (the high nibble for g ≥ 2) and bits 2g, 2g+1 of qh[32h + l].
constexpr size_t kQ6kBlockBytes = 210;
constexpr size_t kQ6kHigh = 128;
constexpr size_t kQ6kScales = 192;
constexpr size_t kQ6kD = 208;

uint8_t value_at(const uint8_t * block, int column) {
    const int h = column / 128, g = column % 128 / 32, l = column % 32;
    const uint8_t low = block[64 * h + 32 * (g % 2) + l];
    const uint8_t high = block[kQ6kHigh + 32 * h + l];
    return static_cast<uint8_t>(((g < 2 ? low : low >> 4) & 0xF) | (((high >> (2 * g)) & 3) << 4));
}

void tile_block(const uint8_t * block, int row, uint8_t * chunk) {
    const int half = row / 8, r8 = row % 8;
    for (int step = 0; step < 64; ++step)
        for (int kk = 0; kk < 4; ++kk)
            chunk[static_cast<size_t>((step * 2 + half) * 32 + r8 * 4 + kk)] = value_at(block, step * 4 + kk);
    for (int j = 0; j < 16; ++j) {
        const uint8_t scale = block[kQ6kScales + j];
        chunk[kQ6ChunkScales + static_cast<size_t>(j * kTileRows + row)] = scale;
        chunk[kQ6ChunkScalePairs + static_cast<size_t>(((j / 2) * 2 + half) * 16 + r8 * 2 + j % 2)] = scale;
    }
    std::memcpy(chunk + kQ6ChunkD + 2 * row, block + kQ6kD, 2);
}

}  // namespace

void q6k_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst) {
    tile_super_blocks(src, k, block0, block1, dst, kQ6kBlockBytes, kQ6ChunkBytes, &tile_block);
}

}  // namespace sornak
