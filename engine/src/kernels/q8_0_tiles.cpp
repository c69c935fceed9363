#include "kernels/q8_0_tiles.h"

#include <cstring>

#include "kernels/tiled_matrix.h"

namespace sornak {
namespace {

// Q8_0's block of 32 columns: d (F16), then the 32 signed values.
constexpr size_t kQ8BlockBytes = 34;
constexpr int kBlocksPerSuperBlock = 8;

// One super-block (eight Q8_0 blocks) of one row into its chunk.
void tile_block(const uint8_t * blocks, int row, uint8_t * chunk) {
    for (int j = 0; j < kBlocksPerSuperBlock; ++j) {
        const uint8_t * block = blocks + static_cast<size_t>(j) * kQ8BlockBytes;
        for (int c = 0; c < 32; ++c) {
            const int column = 32 * j + c;
            chunk[static_cast<size_t>((column / 4) * 64 + row * 4 + column % 4)] =
                static_cast<uint8_t>(block[2 + c] ^ 0x80);  // q + 128
        }
        std::memcpy(chunk + kQ8ChunkScales + static_cast<size_t>(j * kTileRows + row) * 2, block, 2);
    }
}

}  // namespace

void q8_0_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst) {
    tile_super_blocks(src, k, block0, block1, dst, kBlocksPerSuperBlock * kQ8BlockBytes, kQ8ChunkBytes, &tile_block);
}

}  // namespace sornak
