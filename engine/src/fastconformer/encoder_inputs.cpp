/*
 * Computes on the host what the encoder graph's masks and prompt input must hold, and uploads the
 * masks. Utterance lengths are first carried through the three subsampling stages, and
 * fill_encoder_masks then spreads them over the pad masks and the pre-encode masks. Uploads write
 * into backend memory, so the graph must be allocated first. The prompt and speaker helpers build
 * plain float vectors, laid out like the tensors they are meant for.
 */
#include "fastconformer/encoder_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "decode/batch_inputs.h"

namespace sornak::fastconformer {

namespace {

// Half of e rounded up for positive e: 1001 gives 501, then 251, then 126. Zero gives 1, because
// -1 / 2 truncates to 0.
int halve(int e) { return (e - 1) / 2 + 1; }

// (1, T_k, 1, B) rows of ones for the first lengths[b] frames.
void upload_rows(ggml_tensor * mask, const std::vector<int> & lengths) {
    if (!mask) return;
    upload_valid_mask(mask, lengths, static_cast<int>(mask->ne[1]), static_cast<int>(mask->ne[3]));
}

}  // namespace

SubsampledLengths subsampled_lengths(const EncoderHparams & hp, int n_samples, int n_frames) {
    SubsampledLengths l;
    // With length masking the count comes from the samples, so 16000 samples at hop 160 are 100
    // frames whatever n_frames says. A hop of 0 falls back to n_frames, which avoids dividing by
    // zero.
    l.mel = hp.length_masking && hp.hop_length > 0 ? n_samples / hp.hop_length : n_frames;
    l.s1 = static_cast<int32_t>(subsampled_count(hp, l.mel, 1));
    l.s2 = static_cast<int32_t>(subsampled_count(hp, l.s1, 1));
    l.s3 = static_cast<int32_t>(subsampled_count(hp, l.s2, 1));
    return l;
}

void fill_length_mask(const std::vector<SubsampledLengths> & lengths, ggml_tensor * mask, int stage) {
    std::vector<int> rows;
    // Any stage other than 1 or 2 selects s3.
    for (const SubsampledLengths & l : lengths) rows.push_back(stage == 1 ? l.s1 : stage == 2 ? l.s2 : l.s3);
    upload_rows(mask, rows);
}

void fill_extent_mask(const std::vector<int> & mel_frames, ggml_tensor * mask, int stage) {
    std::vector<int> rows;
    for (int e : mel_frames) {
        for (int i = 0; i < stage; ++i) e = halve(e);
        rows.push_back(e);
    }
    upload_rows(mask, rows);
}

// Both lists must name the utterances in the same order, since row b of each mask comes from entry
// b.
void fill_encoder_masks(const EncoderGraph & g, const std::vector<SubsampledLengths> & lengths,
                        const std::vector<int> & mel_frames, int t, std::vector<int32_t> & valid) {
    valid.clear();
    std::vector<int> rows;
    for (const SubsampledLengths & l : lengths) {
        // The graph's own frame count caps the length, so a caller can use valid as a frame count
        // within the output.
        valid.push_back(std::min(l.s3, t));
        rows.push_back(valid.back());
    }
    const int batch = static_cast<int>(lengths.size());
    upload_key_mask(g.attn_pad_mask_in, rows, t, batch);
    upload_valid_mask(g.conv_pad_mask_in, rows, t, batch);
    const PreEncodeMasks & m = g.pre_encode_masks;
    fill_length_mask(lengths, m.valid_mask_s1, 1);
    fill_length_mask(lengths, m.valid_mask_s2, 2);
    fill_length_mask(lengths, m.valid_mask_s3, 3);
    fill_extent_mask(mel_frames, m.extent_mask_s2, 2);
    fill_extent_mask(mel_frames, m.extent_mask_s3, 3);
}

// An unknown language gives -1 rather than the auto id, and build_prompt_onehot then refuses it.
int prompt_index(const EncoderHparams & hp, const char * language) {
    if (!hp.has_prompt) return -1;
    if (!language || !*language) {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    // Stops at the shorter of the two lists; of duplicate locales the first wins.
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
}

bool build_prompt_onehot(std::vector<float> & out, int num_prompts, int t, int batch, const std::vector<int> & ids) {
    out.assign(static_cast<size_t>(std::max(batch, 0)) * std::max(t, 0) * std::max(num_prompts, 0), 0.0f);
    for (int b = 0; b < batch; ++b) {
        const int id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids.empty() ? -1 : ids[0];
        // Also reached with an empty id list. The vector is then only partly filled and must not
        // be uploaded.
        if (id < 0 || id >= num_prompts) return false;
        // The prompt axis varies fastest, as in prompt_in. With t = 100, 128 prompts, b = 1, f = 2
        // and id 5, the index is (100 + 2) * 128 + 5 = 13061.
        for (int f = 0; f < t; ++f) out[(static_cast<size_t>(b) * t + f) * num_prompts + id] = 1.0f;
    }
    return true;
}

std::vector<float> speaker_mask_values(int t_pre, const std::vector<int32_t> & keep,
                                       const std::vector<float> & activity, float fallback) {
    std::vector<float> frames(static_cast<size_t>(std::max(t_pre, 0)), fallback);
    const size_t n = frames.size();
    // For five frames, activity {1, 0, 1} and fallback 0.5 give {0.5, 0.5, 1, 0, 1}. Kept frames
    // {4, 0, 9} then yield {1, 0.5, 0.5}, as 9 is out of range.
    if (activity.size() >= n)
        std::copy(activity.end() - static_cast<ptrdiff_t>(n), activity.end(), frames.begin());
    else
        std::copy(activity.begin(), activity.end(), frames.end() - static_cast<ptrdiff_t>(activity.size()));
    if (keep.empty()) return frames;
    std::vector<float> rows;
    rows.reserve(keep.size());
    for (int32_t k : keep) rows.push_back(k >= 0 && k < t_pre ? frames[static_cast<size_t>(k)] : fallback);
    return rows;
}

void fill_speaker_mask(int t_pre, const std::vector<int32_t> & keep, ggml_tensor * mask,
                       const std::vector<float> & activity, float fallback) {
    if (!mask) return;
    std::vector<float> v = speaker_mask_values(t_pre, keep, activity, fallback);
    // Pads or cuts to the tensor's element count, because the upload below reads exactly that many
    // floats.
    v.resize(static_cast<size_t>(ggml_nelements(mask)), fallback);
    ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
}

}  // namespace sornak::fastconformer
