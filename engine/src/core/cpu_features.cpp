/*
 * Decides which kernel sets the processor can run by joining the CPUID feature bits with the
 * register state the system has enabled, since a feature bit alone does not mean a process may use
 * the wider registers. The tests build on each other: both VNNI tests need the AVX2 one, and AMX
 * needs AVX-512 VNNI plus a permission from Linux. Builds for other processors or compilers answer
 * no throughout.
 */
#include "core/cpu_features.h"

#include <cstdint>
#include <fstream>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace sornak {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
struct Leaf7 {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;  // subleaf 0
    unsigned eax1 = 0;                            // subleaf 1
};

// The fields stay 0 when the highest leaf is below 7, so every feature test on the result says no.
Leaf7 leaf7() {
    Leaf7 l;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return l;
    __cpuid_count(7, 0, l.eax, l.ebx, l.ecx, l.edx);
    unsigned unused = 0;
    __cpuid_count(7, 1, l.eax1, unused, unused, unused);
    return l;
}

// The register state the system saves for the process (XCR0), 0 when it does not enable XSAVE.
uint64_t saved_state() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // xgetbv is an illegal instruction unless OSXSAVE is set, so this test must come first.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return 0;  // OSXSAVE
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Bit sets of XCR0: 0x6 is bits 1 and 2, 0xE6 adds bits 5 to 7, 0x60000 is bits 17 and 18. The
// tests compare with the whole mask, since a single missing part rules the kernels out.
constexpr uint64_t kYmmState = 0x6;       // SSE and AVX halves
constexpr uint64_t kZmmState = 0xE6;      // those, the mask registers and both halves of the 512-bit ones
constexpr uint64_t kTileState = 0x60000;  // the tile configuration and the tiles' data

// Linux saves the 8 KB of tile data only for a process that asked for it (arch_prctl).
constexpr long kArchRequestStatePermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
constexpr long kTileDataFeature = 18;                 // XFEATURE_XTILEDATA
#endif

}  // namespace

bool cpu_runs_avx2_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
    return false;
#endif
}

bool cpu_runs_avx_vnni_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
    return cpu_runs_avx2_kernels() && (leaf7().eax1 & (1u << 4)) && (saved_state() & kYmmState) == kYmmState;
#else
    return false;
#endif
}

bool cpu_runs_avx512_vnni_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
    const Leaf7 l = leaf7();
    const bool f = l.ebx & (1u << 16), bw = l.ebx & (1u << 30), vnni = l.ecx & (1u << 11);
    return cpu_runs_avx2_kernels() && f && bw && vnni && (saved_state() & kZmmState) == kZmmState;
#else
    return false;
#endif
}

bool cpu_runs_amx_int8_kernels() {
#if defined(__x86_64__) && defined(__GNUC__) && defined(SYS_arch_prctl)
    // Computed once, on the first call from any thread, and kept, a refusal too. The permission
    // call stands last in the chain, so it is made only when the processor and the system both
    // have the tiles.
    static const bool granted = [] {
        const Leaf7 l = leaf7();
        const bool tile = l.edx & (1u << 24), int8 = l.edx & (1u << 25);
        return cpu_runs_avx512_vnni_kernels() && tile && int8 && (saved_state() & kTileState) == kTileState &&
               syscall(SYS_arch_prctl, kArchRequestStatePermission, kTileDataFeature) == 0;
    }();
    return granted;
#else
    return false;
#endif
}

std::string cpu_description() {
    std::string name = "unknown processor";
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        // The name starts after the colon and a blank; the length test keeps substr from throwing
        // on a line that ends at the colon.
        if (colon != std::string::npos && colon + 2 <= line.size()) name = line.substr(colon + 2);
        break;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    const auto yes = [](bool b) { return b ? "yes" : "no"; };
    // Asking about AMX here can also request the tile permission for the process.
    return name + "; AVX2 " + yes(__builtin_cpu_supports("avx2")) + ", AVX-VNNI " + yes(cpu_runs_avx_vnni_kernels()) +
           ", AVX-512 VNNI " + yes(cpu_runs_avx512_vnni_kernels()) + ", AMX " + yes(cpu_runs_amx_int8_kernels());
#else
    return name;
#endif
}

}  // namespace sornak
