// What the CPU the engine runs on offers its own kernels.
#pragma once

namespace sornak {

// True when the CPU runs the engine's AVX2 kernels: AVX2 with FMA and F16C.
bool cpu_runs_avx2_kernels();

}  // namespace sornak
