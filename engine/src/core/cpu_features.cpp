#include "core/cpu_features.h"

#include <fstream>

namespace sornak {

bool cpu_runs_avx2_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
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
        if (colon != std::string::npos && colon + 2 <= line.size()) name = line.substr(colon + 2);
        break;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    const auto yes = [](bool b) { return b ? "yes" : "no"; };
    return name + "; AVX2 " + yes(__builtin_cpu_supports("avx2")) + ", AVX-VNNI " +
           yes(__builtin_cpu_supports("avxvnni")) + ", AVX-512 VNNI " + yes(__builtin_cpu_supports("avx512vnni")) +
           ", AMX " + yes(__builtin_cpu_supports("amx-int8"));
#else
    return name;
#endif
}

}  // namespace sornak
