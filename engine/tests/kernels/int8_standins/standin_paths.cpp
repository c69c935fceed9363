// Built with the engine's namespace renamed (CMakeLists.txt beside this file), so that these
// kernels sit beside the engine's own in one test program.
#include "kernels/int8_standins/standin_paths.h"

#include <string>

#include "core/cpu_features.h"
#include "kernels/f16_kernels.h"
#include "kernels/int8_kernels.h"
#include "kernels/int8_tile_rows.h"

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

// The hooks take TiledFormat's codes, and the products a Finish: this build's TiledFormat and
// TileFinish are types of its own namespace.
void begin_amx(int format) { sornak::amx_begin(static_cast<sornak::TiledFormat>(format)); }
void end_amx() { sornak::amx_end(); }

sornak::TileFinish engine_finish(const Finish & f) { return {f.bias, f.residual, f.scale}; }

template <sornak::Int8Path P, sornak::TiledFormat F>
void tile(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
          int64_t dst_stride, const Finish & finish) {
    sornak::int8_tile_kernels(P).product(F)(tile_row, k, qx, qx_stride, rows, dst, dst_stride, engine_finish(finish));
}

template <sornak::Int8Path P, sornak::TiledFormat F>
void pair(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
          float * dst, int64_t dst_stride, const Finish & finish) {
    sornak::int8_tile_kernels(P).pair(F)(tile_row, tile_stride, k, qx, qx_stride, rows, dst, dst_stride,
                                         engine_finish(finish));
}

template <sornak::Int8Path P>
Path path() {
    using F = sornak::TiledFormat;
    const sornak::Int8TileKernels k = sornak::int8_tile_kernels(P);
    const bool amx = k.begin != nullptr, pairs = k.pair_rows > 0;
    return {sornak::int8_path_name(P),
            &tile<P, F::kQ4K>,
            &tile<P, F::kQ6K>,
            &tile<P, F::kQ8_0>,
            k.rows,
            amx ? &begin_amx : nullptr,
            amx ? &end_amx : nullptr,
            pairs ? &pair<P, F::kQ4K> : nullptr,
            pairs ? &pair<P, F::kQ6K> : nullptr,
            pairs ? &pair<P, F::kQ8_0> : nullptr,
            k.pair_rows};
}

void f16_tile(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows, float * dst,
              int64_t dst_stride, const Finish & finish) {
    sornak::f16_tile_product_avx512(tile_row, k, x, x_stride, rows, dst, dst_stride, engine_finish(finish));
}

void f16_pair(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * x, size_t x_stride, int rows,
              float * dst, int64_t dst_stride, const Finish & finish) {
    sornak::f16_pair_product_avx512(tile_row, tile_stride, k, x, x_stride, rows, dst, dst_stride,
                                    engine_finish(finish));
}

}  // namespace

// The AVX2 path is built over the real instructions.
std::vector<Path> standin_paths() {
    using sornak::Int8Path;
    return {path<Int8Path::kAvxVnni>(), path<Int8Path::kAvx512Vnni>(), path<Int8Path::kAmxInt8>()};
}

F16Kernel standin_f16_avx512() {
    return {&f16_tile, sornak::kF16Avx512TileActivations, &f16_pair, sornak::kF16Avx512PairActivations};
}

}  // namespace int8_standins
