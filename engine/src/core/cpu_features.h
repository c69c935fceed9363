// What the CPU the engine runs on offers its own kernels.
#pragma once

#include <string>

namespace sornak {

// True when the CPU runs the engine's AVX2 kernels: AVX2 with FMA and F16C.
bool cpu_runs_avx2_kernels();

// True when the CPU runs the engine's AVX2 kernels and has the 256-bit VNNI dot products.
bool cpu_runs_avx_vnni_kernels();

// True when the CPU has AVX-512 F, BW and VNNI and the system saves the 512-bit registers.
bool cpu_runs_avx512_vnni_kernels();

// True when the CPU runs the AVX-512 VNNI kernels and has AMX tiles with their int8 multiplies,
// and the system granted this process the tile state (asked for on the first call).
bool cpu_runs_amx_int8_kernels();

// The processor's model name and the features the engine's and ggml's CPU kernels choose by, for
// benchmarks to print beside their figures: "NAME; AVX2 yes, AVX-VNNI no, AVX-512 VNNI no, AMX no".
std::string cpu_description();

}  // namespace sornak

// Builds one function for AVX2 with FMA and F16C (or with the VNNI extensions as well) while the
// rest of its file stays generic; only reached after the matching cpu_runs_... said yes. Every function that uses the
// instructions (helpers and templates too) carries it: a helper without it cannot be inlined into the kernels by one
// compiler and does not compile under the other.
// A build that sets the targets itself (the tests build the VNNI kernels once more over portable
// stand-ins) defines SORNAK_KERNEL_TARGETS first.
#if defined(SORNAK_KERNEL_TARGETS)
#elif defined(__x86_64__) && defined(__GNUC__)
#define SORNAK_AVX2_KERNEL __attribute__((target("avx2,fma,f16c")))
#define SORNAK_AVX_VNNI_KERNEL __attribute__((target("avx2,fma,f16c,avxvnni")))
#define SORNAK_AVX512_VNNI_KERNEL __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vnni")))
#define SORNAK_AMX_INT8_KERNEL __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vnni,amx-tile,amx-int8")))
#else
#define SORNAK_AVX2_KERNEL
#define SORNAK_AVX_VNNI_KERNEL
#define SORNAK_AVX512_VNNI_KERNEL
#define SORNAK_AMX_INT8_KERNEL
#endif
