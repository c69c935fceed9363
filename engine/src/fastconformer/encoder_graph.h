// The FastConformer family (parakeet, canary, canary_qwen, cohere and sortformer) shares one
// encoder, and this module holds it: the hyper-parameter record (hparams.h), the weight handles,
// their binding and the load steps over them (weights.h), the encoder graph (this header) and the
// host-side contents of its inputs (attention_inputs.h, encoder_inputs.h). Each architecture keeps
// its own heads, decoders, loading and runs in its own folder, and takes the encoder from here.
//
// The encoder as one ggml graph: convolutional subsampling, optional speaker-kernel injection, the
// conformer blocks and the optional language-prompt MLP, for one utterance or a batch of equally
// long ones. The builder only describes the graph in the caller's no-allocation context; the
// caller allocates it on its scheduler, fills every non-null input and computes.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "graph/conformer.h"

namespace sornak::fastconformer {

// The window of one buffered-streaming step, in encoder frames.
struct BufferedWindow {
    int32_t left_frames = 0;
    int32_t chunk_frames = 0;
    int32_t right_frames = 0;
    int32_t valid_frames = 0;
};

// Handles into the caller's context. T is the frame count after subsampling (and after the keep
// gather), D = d_model, B the batch.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;      // "mel.in" (n_frames, n_mels, 1, B)
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" (D, L)
    // "attn.chunked_mask.in": (T, T, 1, 1) full chunk mask, or (w, u, 1, B × n_chunks) windowed.
    ggml_tensor * chunk_mask_in = nullptr;
    int32_t window_chunk = 0;  // u; the three window fields are 0 without windowing
    int32_t window_left = 0;
    int32_t window_length = 0;    // w
    bool full_attention = false;  // the limited context covers every frame
    // The positional table is the limited-context one: att_context_left + right + 1 rows, row r
    // standing for distance att_context_left - r.
    bool limited_context_table = false;
    ggml_tensor * conv_pad_mask_in = nullptr;  // "conv.pad_mask.in" (T,1,1,1) or "conv.pad_mask.batch.in" (T,1,B,1)
    ggml_tensor * attn_pad_mask_in = nullptr;  // "attn.pad_mask.in" (T, 1, 1, B)
    ggml_tensor * prompt_in = nullptr;         // "prompt.one_hot.in" (num_prompts, T, B, 1)
    PreEncodeMasks pre_encode_masks;
    ggml_tensor * spk_mask_in = nullptr;     // "spk_mask.in" (1, T)
    ggml_tensor * bg_mask_in = nullptr;      // "bg_mask.in" (1, T)
    ggml_tensor * keep_in = nullptr;         // "mt_keep.in" I32 (n_keep)
    ggml_tensor * output = nullptr;          // (D, T, B): the prompted output when there is a prompt
    ggml_tensor * pre_encode_out = nullptr;  // before xscaling
    ggml_tensor * block0_ff1 = nullptr;
    ggml_tensor * block0_attn = nullptr;
    ggml_tensor * block0_conv = nullptr;
    ggml_tensor * block0_ff2 = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;   // block n_layers / 2
    ggml_tensor * last_out = nullptr;  // last block
    int32_t mid_index = -1;
    int32_t last_index = -1;
    ggml_tensor * final = nullptr;  // "enc.final", before the prompt MLP
    std::vector<ggml_tensor *> block_outputs;
    ggml_tensor * prompted = nullptr;  // "enc.prompted"
    std::vector<std::pair<std::string, ggml_tensor *>> subblock_dumps;
    ggml_cgraph * graph = nullptr;  // null when building failed
};

// Packed build options: byte 0 asks for length masks, byte 1 for speaker supervision (batch 1),
// byte 2 for explicit (non-flash) attention, bits 32-63 carry the keep count (batch 1).
constexpr uint64_t kEncoderLengthMasks = 0x1;
constexpr uint64_t kEncoderSpeakerSupervision = 0x100;
constexpr uint64_t kEncoderNoFlash = 0x10000;  // explicit attention whatever the environment says
constexpr uint64_t encoder_keep_option(uint32_t keep_count) { return uint64_t{keep_count} << 32; }

// `n_frames` mel frames per utterance; kv_cast 0, 1 or 43 (see ConformerAttnOptions);
// `backend_name` (may be null) picks the convolution paths; `window` only for a buffered step.
// Failures are logged and leave `graph` (and usually `output`) null.
EncoderGraph build_encoder_graph(ggml_context * ctx, const EncoderWeights & weights, const EncoderHparams & hp,
                                 int n_frames, int kv_cast, const char * backend_name, const BufferedWindow * window,
                                 int batch, uint64_t options);

// The size of a no-allocation context that holds build_encoder_graph's tensor descriptions and
// graph for `n_frames` mel frames: it grows with the pre-encode's time chunks and the blocks.
size_t encoder_context_bytes(const EncoderWeights & weights, const EncoderHparams & hp, int n_frames, int batch);

// Bytes an encoder pass over `n_frames` mel frames cannot do without (the features, one block's
// attention scores, the attention mask and the output), in double precision since the quadratic
// geometries overflow any integer long before a run could hold them.
double encoder_floor_bytes(const EncoderHparams & hp, int64_t n_frames);

// The convolution paths of an encoder graph on the named back end, switches applied.
ConvPathFlags encoder_conv_paths(const EncoderHparams & hp, const char * backend_name);

// A named graph input of the given shape.
ggml_tensor * new_encoder_input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1 = 1,
                                int64_t n2 = 1, int64_t n3 = 1);

// The language-prompt MLP over the encoder output and the one-hot prompt input, named "enc.prompted".
ggml_tensor * apply_prompt(ggml_context * ctx, const EncoderWeights & weights, ggml_tensor * final,
                           ggml_tensor * prompt_in);

// x (D, T, 1) plus the ReLU feed-forward kernels of layer 0, in list order. Masks (1, T) may be
// null: without a target mask the kernels see x unmasked and the background term sees zeros.
ggml_tensor * inject_speaker_kernels(ggml_context * ctx, ggml_tensor * x, const std::vector<SpeakerKernel> & kernels,
                                     ggml_tensor * spk_mask, ggml_tensor * bg_mask);

// Block taps: `user_data` is the EncoderGraph being built. block0_tap keeps block 0's stages;
// block_dump_tap names a stage "enc.block.<i>.<ff1|attn|conv|ff2>" and lists it for dumping.
struct BlockDumpContext {
    EncoderGraph * graph = nullptr;
    int block = 0;
};
void block0_tap(void * graph, const char * stage, ggml_tensor * t);
void block_dump_tap(void * context, const char * stage, ggml_tensor * t);

}  // namespace sornak::fastconformer
