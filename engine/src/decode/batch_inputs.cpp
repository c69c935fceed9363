/*
 * Builds the host-side inputs of a padded batch. Features are packed row by row into equal planes,
 * while both masks share one helper that differs only in its valid and padding values, then
 * uploads the finished array in one call. Features and masks must be given the same lengths and
 * t_max, or the masks will not line up with the packed frames.
 */
#include "decode/batch_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

namespace sornak {
namespace {

void upload_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int t_max, int batch, float valid,
                 float padding) {
    if (!tensor || batch <= 0 || t_max <= 0) return;
    std::vector<float> mask(static_cast<size_t>(batch) * static_cast<size_t>(t_max), padding);
    for (int b = 0; b < batch; ++b) {
        // An utterance without a length counts as 0 and is all padding. With t_max 5, lengths {3,
        // 9} mark 3 and 5 positions valid.
        const int n = std::clamp(b < static_cast<int>(lengths.size()) ? lengths[b] : 0, 0, t_max);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * t_max, n, valid);
    }
    ggml_backend_tensor_set(tensor, mask.data(), 0, mask.size() * sizeof(float));
}

}  // namespace

void pack_feature_batch(std::vector<float> * out, const std::vector<std::vector<float>> & features,
                        const std::vector<int> & frames, int rows, int t_max) {
    const size_t batch = features.size();
    const size_t plane = static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(t_max, 0));
    // assign also clears what a reused vector held, so padding carries nothing over from an
    // earlier batch.
    out->assign(batch * plane, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        const int t_b = b < frames.size() ? frames[b] : 0;
        // A frame count that does not match its features would read or write past a buffer.
        if (t_b <= 0 || features[b].size() < static_cast<size_t>(std::max(rows, 0)) * t_b) continue;
        const size_t n = static_cast<size_t>(std::min(t_b, t_max));
        const float * src = features[b].data();
        float * dst = out->data() + b * plane;
        // Rows are copied one at a time because the strides differ: with t_b = 3 and t_max = 5,
        // row 2 moves from offset 6 to offset 10.
        for (int r = 0; r < rows; ++r)
            std::memcpy(dst + static_cast<size_t>(r) * t_max, src + static_cast<size_t>(r) * t_b, n * sizeof(float));
    }
}

void upload_key_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int t_max, int batch) {
    upload_mask(tensor, lengths, t_max, batch, 0.0f, kKeyMaskPadding);
}

void upload_valid_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int t_max, int batch) {
    upload_mask(tensor, lengths, t_max, batch, 1.0f, 0.0f);
}

}  // namespace sornak
