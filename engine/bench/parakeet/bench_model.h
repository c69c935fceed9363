// The benchmark's stand-in for the app's model: a parakeet TDT file of the real geometry and a
// Q4_K_M-style type mix with seeded random weights, written once into a cache folder outside the
// repository and reused by every later run.
#pragma once

#include <cstdint>
#include <string>

#include "support/parakeet_fixture.h"

namespace sornak::bench {

// Size of the app's model file (parakeet TDT 0.6B, Q4_K_M).
constexpr uint64_t kRealModelBytes = 485425504;

// 24 conformer blocks of width 1024 (8 heads, feed-forward 4096, kernel 9), subsampling 8 with 256
// channels, 128 mel bins, a 2 x 640 LSTM predictor, joint 640, 8,192 pieces plus blank,
// durations 0-4. Q4_K matrices, Q8_0 where a row is not whole K-quant blocks, F16 convolutions,
// F32 vectors.
test::ParakeetFixture real_size_fixture(uint64_t seed);

// The wide matrices (attn.linear_v, ff2.linear2) keep Q6_K in every other encoder block and drop
// to Q4_K in the rest, as a Q4_K_M file spends its extra bits on half of them.
bool mixed_precision_edit(test::FixtureTensor & tensor);

// ${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/bench.
std::string default_cache_dir();

struct BenchModelFile {
    std::string path;
    bool written = false;  // written by this call (false: found in the cache)
    double write_seconds = 0;
};

// The file for `seed` in `dir`, written when absent. Its name holds the seed and a hash of
// everything written but the weight values (metadata, tensor names, types and shapes), so a
// changed fixture writes a new file. Throws std::runtime_error when it cannot be written.
BenchModelFile ensure_model_file(const std::string & dir, uint64_t seed);

}  // namespace sornak::bench
