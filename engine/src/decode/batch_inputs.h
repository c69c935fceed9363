// The inputs of a batched encoder pass: utterances' features packed into one zero-padded batch,
// and the two padding masks built from their valid lengths.
#pragma once

#include <ggml.h>

#include <vector>

namespace sornak {

// Masks key positions at or beyond a valid length out of attention scores.
constexpr float kKeyMaskPadding = -1e30f;

// Resizes `out` to B × R × t_max zeros (B = features.size()) and copies utterance b's R rows of
// T_b values (row-major) to rows of stride t_max starting at b × R × t_max. Utterances with
// T_b ≤ 0, or with fewer than R × T_b values, stay zero; values beyond t_max are not copied.
void pack_feature_batch(std::vector<float> * out, const std::vector<std::vector<float>> & features,
                        const std::vector<int> & frames, int rows, int t_max);

// B × t_max masks, element b × t_max + t by whether t < lengths[b]: the key mask holds 0 or
// kKeyMaskPadding (added to attention scores), the valid mask 1 or 0 (multiplied into
// activations). Each is built on the host and copied into the tensor whole; a null tensor does
// nothing.
void upload_key_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int t_max, int batch);
void upload_valid_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int t_max, int batch);

}  // namespace sornak
