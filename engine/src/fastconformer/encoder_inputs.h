// The encoder graph's other inputs: length masks, the language-prompt one-hot and the speaker
// masks. The positional table and attention masks are in attention_inputs.h.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "fastconformer/encoder_graph.h"
#include "fastconformer/hparams.h"

namespace sornak::fastconformer {

// Valid lengths of one utterance: m mel frames (n_samples / hop with length masking, else
// n_frames), then after each of the three subsampling stages.
struct SubsampledLengths {
    int32_t mel = 0;
    int32_t s1 = 0;
    int32_t s2 = 0;
    int32_t s3 = 0;
};
SubsampledLengths subsampled_lengths(const EncoderHparams & hp, int n_samples, int n_frames);

// Fills the graph's allocated pad masks and subsampling length masks for utterances of the given
// valid lengths and mel frame counts (T encoder frames each); `valid` receives each utterance's
// valid encoder length, min(s3, T).
void fill_encoder_masks(const EncoderGraph & g, const std::vector<SubsampledLengths> & lengths,
                        const std::vector<int> & mel_frames, int t, std::vector<int32_t> & valid);

// A (1, T_k, 1, B) mask: row b holds 1 for its first min(length, T_k) frames, 0 after. The length
// is the utterance's valid length after subsampling stage `stage` (1 to 3), or for the extent
// mask its mel frame count halved `stage` times (e -> (e - 1) / 2 + 1). Null masks are skipped.
void fill_length_mask(const std::vector<SubsampledLengths> & lengths, ggml_tensor * mask, int stage);
void fill_extent_mask(const std::vector<int> & mel_frames, ggml_tensor * mask, int stage);

// The prompt id for a run language: -1 without a prompt; for no (or an empty) language the auto
// id, else the first dictionary entry, else -1; otherwise the id of the exactly equal locale, or -1.
int prompt_index(const EncoderHparams & hp, const char * language);

// B × T × num_prompts values, 1 at (b, t, ids[b]) (ids[0] for utterances past the list), else 0.
// False when an id is outside [0, num_prompts).
bool build_prompt_onehot(std::vector<float> & out, int num_prompts, int t, int batch, const std::vector<int> & ids);

// A speaker mask over the pre-encode frames (t_pre of them) from a per-frame activity list,
// right-aligned (its last t_pre values when longer) over `fallback`; with kept frames, row i takes
// the value of kept frame i (the fallback for an index outside [0, t_pre)). Uploaded into `mask`.
void fill_speaker_mask(int t_pre, const std::vector<int32_t> & keep, ggml_tensor * mask,
                       const std::vector<float> & activity, float fallback);
// The same as host values.
std::vector<float> speaker_mask_values(int t_pre, const std::vector<int32_t> & keep,
                                       const std::vector<float> & activity, float fallback);

}  // namespace sornak::fastconformer
