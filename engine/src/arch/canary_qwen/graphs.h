// The graphs of a canary_qwen model: the encoder with its projection into the language model's
// width, the prefill of the chat prompt with the audio frames spliced in, the one-token step, and
// the batched prefill and step. Builders only describe a graph in the caller's no-allocation
// context; the runs allocate it on the session's scheduler, upload the inputs and compute. A
// builder that cannot build logs (where it says why) and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"

namespace sornak::canary_qwen {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;      // "mel.in" F32 [frames, 128]
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" F32 [D, 2T − 1]; null without blocks
    ggml_tensor * output = nullptr;      // "perception.proj.out" [H, T]
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * final = nullptr;  // "enc.final" [T, D]
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int n_mel_frames, int kv_cast, bool flash, const char * backend_name);

// Prefill flags: the flash flag in bits 0-7, kPrefillLastRow (bit 8).
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
    ggml_tensor * audio_in = nullptr;   // "dec.audio_in" F32 [H, T_audio]; null without audio
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T_prompt]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T_prompt, T_prompt]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw.gen0" [V], after the last prompt token
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t t_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

// The prompt is prefix ids, t_audio audio rows (standing for placeholder ids) and suffix ids.
PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 const KvCache & cache, int t_prompt, int t_audio, int prefix_len, int suffix_len,
                                 int32_t flags);

// The step, batched prefill and batched step are the core's decoder graphs over this model.
using StepGraph = DecoderStepGraph;
using BatchedPrefillGraph = DecoderBatchedPrefillGraph;
using BatchedStepGraph = DecoderBatchedStepGraph;

LmDecoder lm_decoder(const CanaryQwenWeights & w, const CanaryQwenHParams & hp);

StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                           const KvCache & cache, int max_n_kv, bool flash);

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                const CanaryQwenHParams & hp, const KvCache & cache, int t,
                                                int t_audio_max, int n_seq, bool flash);

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                          const KvCache & cache, int max_n_kv, int n_seq, bool flash);

}  // namespace sornak::canary_qwen
