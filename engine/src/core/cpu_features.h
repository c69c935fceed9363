// What the CPU the engine runs on offers its own kernels.
#pragma once

#include <string>

namespace sornak {

// True when the CPU runs the engine's AVX2 kernels: AVX2 with FMA and F16C.
bool cpu_runs_avx2_kernels();

// The processor's model name and the features the engine's and ggml's CPU kernels choose by, for
// benchmarks to print beside their figures: "NAME; AVX2 yes, AVX-VNNI no, AVX-512 VNNI no, AMX no".
std::string cpu_description();

}  // namespace sornak
