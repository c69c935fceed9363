// Reads a weight tensor of any type ggml can convert into host floats.
#pragma once

#include <ggml.h>

#include <vector>

namespace sornak::parakeet {

// `out` gets the tensor's elements in memory order: F32 copied, other types converted with
// ggml's row conversion. Logs the reason and returns false on failure.
bool read_tensor_to_f32(const ggml_tensor * tensor, std::vector<float> & out);

}  // namespace sornak::parakeet
