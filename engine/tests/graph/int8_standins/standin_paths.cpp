// Built with the engine's namespace renamed (CMakeLists.txt beside this file), so that these
// kernels sit beside the engine's own in one test program.
#include "graph/int8_standins/standin_paths.h"

#include <string>

#include "core/cpu_features.h"
#include "graph/f16_kernels.h"
#include "graph/int8_kernels.h"
#include "graph/int8_tile_rows.h"

namespace sornak {

// The stand-ins need no more of the processor than the AVX2 kernels do.
bool cpu_runs_avx2_kernels() { return true; }
bool cpu_runs_avx_vnni_kernels() { return true; }
bool cpu_runs_avx512_vnni_kernels() { return true; }
bool cpu_runs_amx_int8_kernels() { return true; }
std::string cpu_description() { return "stand-ins"; }

}  // namespace sornak

namespace int8_standins {

namespace {

// The hooks take TiledFormat's codes: this build's TiledFormat is a type of its own namespace.
void begin_amx(int format) { sornak::amx_begin(static_cast<sornak::TiledFormat>(format)); }
void end_amx() { sornak::amx_end(); }

}  // namespace

std::vector<Path> standin_paths() {
    std::vector<Path> paths;
    for (sornak::Int8Path p : sornak::kInt8Paths) {
        if (p == sornak::Int8Path::kAvx2) continue;  // built over the real instructions
        const sornak::Int8TileKernels k = sornak::int8_tile_kernels(p);
        const bool amx = k.begin != nullptr;
        paths.push_back({sornak::int8_path_name(p), k.q4k, k.q6k, k.q8_0, k.rows, amx ? &begin_amx : nullptr,
                         amx ? &end_amx : nullptr, k.q4k_pair, k.q6k_pair, k.q8_0_pair, k.pair_rows});
    }
    return paths;
}

F16Kernel standin_f16_avx512() {
    return {&sornak::f16_tile_product_avx512, sornak::kF16Avx512TileActivations, &sornak::f16_pair_product_avx512,
            sornak::kF16Avx512PairActivations};
}

}  // namespace int8_standins
