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

// How the weights are stored; the values drawn are the same for every mix.
enum class BenchTypes {
    kQ4KM,  // Q4_K matrices, Q6_K in half the wide ones, Q8_0 where a row is not whole K-quant blocks
    kQ8_0,  // Q8_0 matrices
    kF32,   // every tensor F32: the reference that other stacks can load exactly
};

// "q4_k_m", "q8_0", "f32"; false for another name.
bool parse_bench_types(const std::string & name, BenchTypes * out);
const char * bench_types_name(BenchTypes types);

// 24 conformer blocks of width 1024 (8 heads, feed-forward 4096, kernel 9), subsampling 8 with 256
// channels, 128 mel bins, a 2 x 640 LSTM predictor, joint 640, 8,192 pieces plus blank,
// durations 0-4. Matrices as `types` says, F16 convolutions (F32 in the F32 mix), F32 vectors.
test::ParakeetFixture real_size_fixture(uint64_t seed, BenchTypes types = BenchTypes::kQ4KM);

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

// The file for `seed` and `types` in `dir`, written when absent. Its name holds the seed and a hash of
// everything written but the weight values (metadata, tensor names, types and shapes), so a
// changed fixture writes a new file. Throws std::runtime_error when it cannot be written.
BenchModelFile ensure_model_file(const std::string & dir, uint64_t seed, BenchTypes types = BenchTypes::kQ4KM);

}  // namespace sornak::bench
