// The gigaam conformer encoder as a ggml graph: two stride-2 convolutions with ReLU over the
// log-mel features, then conformer blocks with rotary self-attention and a layer-norm convolution
// module. One utterance, or a zero-padded batch whose padding is masked at every stage.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "sornak.h"

namespace sornak::gigaam {

class GigaamSession;
class GigaamModel;

struct GigaamEncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "mel.in" (n_frames, num_mels, B)
    ggml_tensor * output = nullptr;         // "rnnt.encoded", or "enc.out" while dumping
    ggml_tensor * attn_pad_mask = nullptr;  // "enc.attn_pad_mask" (T, 1, 1, B), 0 / -1e30
    ggml_tensor * conv_pad_mask = nullptr;  // "enc.conv_pad_mask" (T, 1, B, 1), 1 / 0
    ggml_tensor * stage_mask_1 = nullptr;   // "enc.pre_encode.mask_s1" (T1, 1, B)
    ggml_tensor * stage_mask_2 = nullptr;   // "enc.pre_encode.mask_s2" (T, 1, B)
    ggml_tensor * subsample_out = nullptr;  // "enc.subsample.out" (D, T, B)
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 (T): 0 … T − 1
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_tensor * dump_out = nullptr;  // "enc.out" (T, D, B), only while dumping
    ggml_tensor * encoded = nullptr;   // "rnnt.encoded" (D, T, B)
    int32_t mid_block = -1;            // n_layers / 2 − 1
    int32_t last_block = -1;           // n_layers − 1
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph * graph = nullptr;
};

// Graph nodes and the per-run metadata context of an encoder call.
constexpr size_t kEncoderGraphNodes = 8192;
constexpr size_t kEncoderContextBytes = 4u << 20;

// Output frames of one stride-2 subsampling convolution of the given kernel over n frames (0
// when the kernel does not fit), and of both.
int64_t subsampled_once(int64_t n, int32_t kernel);
int64_t encoder_frame_count(int64_t n_mel_frames, int32_t kernel);

// Builds the graph for n_frames feature frames (the longest in a batch). A batch below 2 is one
// utterance with masks off. Logs and returns an empty record for a null context or n_frames < 1,
// one without a graph when the mel input cannot be made.
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHparams & hp,
                                       int n_frames, const char * backend_name, int batch, bool masked);

// The session's scheduler ready for the graph: made over the model's back ends on first use,
// reset, the graph allocated and the CPU thread count set. 8 or 7 on failure (logged).
sornak_status prepare_sched(GigaamSession & session, const GigaamModel & model, ggml_cgraph * graph);

// One utterance's features (num_mels rows of n_frames) through a fresh per-run context and graph
// into *out (T rows of D), with *t_enc and *d set. 7, 4 or 8 on failure (logged).
sornak_status encode(GigaamSession & session, const GigaamModel & model, const float * features, int n_frames,
                     bool dump_taps, std::vector<float> * out, int * t_enc, int * d);

}  // namespace sornak::gigaam
