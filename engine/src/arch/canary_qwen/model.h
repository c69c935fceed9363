// The canary_qwen model (FastConformer encoder projected into a decoder-only language model, on
// the chosen back ends, with the front end, tokenizer and the chat prompt around the audio) and
// its recognition session.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::canary_qwen {

// Ids of the chat pieces; -1 until the load finds them.
struct ChatPieceIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

class CanaryQwenModel : public ModelWithWeights {
  public:
    CanaryQwenModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;  // handles into weight_ctx (or the derived copies)
    AllocatedTensors bn;        // folded conv batch norms, on the CPU back end
    AllocatedTensors conv;      // F32 copies of F16 convolution weights
    AllocatedTensors linear;    // F32 copies of BF16 matrices (CPU primary)
    PackedWeights packed;       // gate/up of every block
    std::optional<MelFrontend> frontend;
    std::vector<int32_t> prefix_ids;  // the chat prompt before the audio
    std::vector<int32_t> suffix_ids;  // and after it
    ChatPieceIds chat_ids;
};

class CanaryQwenSession : public sornak_session {
  public:
    CanaryQwenSession() = default;
    ~CanaryQwenSession() override;

    KvCache kv;          // single sequence; grows, never shrinks
    KvCache kv_batched;  // made by the batched run for its utterance count and length
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_host;
    bool flash_encoder = false;
    bool flash_decoder = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Every utterance through the single-utterance run, one result each.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(CanaryQwenModel & model);

// The audio the language model's positions hold besides the prompt and output reserves, in
// milliseconds; 0 when a factor is not positive or nothing is left.
uint64_t max_audio_ms(const CanaryQwenHParams & hp);

// The cache of a new session, in positions.
constexpr int32_t kInitialCachePositions = 2048;
// The language model's positions kept from the audio: the prompt's reserve and the fewest tokens
// a run may produce (a prompt that leaves less room is refused).
constexpr int32_t kReservedPositions = 32;
constexpr int32_t kMinGenerationBudget = 256;

}  // namespace sornak::canary_qwen
