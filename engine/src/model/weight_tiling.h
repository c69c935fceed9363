// Tiled copies (tiled_matrix.h) of the matrices a model multiplies only through linear() or
// tiled_product(), made once at load when the primary back end is the CPU and the CPU runs the
// tiled products.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

#include "backend/device_select.h"
#include "model/weights.h"
#include "sornak.h"

namespace sornak {

// Points every slot that holds a matrix tiling_for accepts at its tiled copy, made in a new context
// and buffer handed out through `out` (left empty when nothing was tiled), and drops the originals' mapped pages.
// Nothing happens on another primary, on a CPU without AVX2, or with SORNAK_NO_TILED_WEIGHTS set. OUT_OF_MEMORY when
// the copies cannot be allocated.
sornak_status tile_matrices(const BackendSet * backends, const std::vector<ggml_tensor **> & slots,
                            const WeightStorage & storage, const char * name, AllocatedTensors * out);

}  // namespace sornak
