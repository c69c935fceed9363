// The funasr_nano model (a SAN-M encoder over low-frame-rate filter-bank features, an adaptor to
// the language model's width, and a decoder-only language model reading a chat prompt in which
// the adaptor's rows take the place of placeholder tokens, on the chosen back ends, with its front
// end and tokenizer) and its recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/funasr_nano/hparams.h"
#include "arch/funasr_nano/weights.h"
#include "audio/fbank.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "speech_llm/chat_pieces.h"
#include "text/tokenizer.h"

namespace sornak::funasr_nano {

using speech_llm::ChatPieces;

class FunAsrNanoModel : public ModelWithWeights {
  public:
    FunAsrNanoModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    FunAsrNanoHparams hparams;
    FunAsrNanoWeights weights;  // handles into weight_ctx
    PackedWeights packed;       // gate/up of every decoder layer
    std::optional<FbankFrontend> frontend;
    std::string chat_template;  // kept; no run reads it
    ChatPieces chat;
    LmDecoder decoder;  // what the core's decoder graphs read, made once the weights are packed
};

class FunAsrNanoSession : public sornak_session {
  public:
    FunAsrNanoSession() = default;
    ~FunAsrNanoSession() override;

    KvCache kv;                       // single utterance; replaced by a run that needs more rows
    KvCache kv_batched;               // made by the batched run for its utterance count and length
    std::vector<float> features;      // T × d_input stacked filter-bank frames
    std::vector<float> positions;     // T × d_input position table
    std::vector<float> encoder_out;   // T × d_model
    std::vector<float> audio_embeds;  // T × llm_dim adaptor rows
    bool flash_encoder = true;        // read by nothing: the encoder always uses flash attention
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
void set_capabilities(FunAsrNanoModel & model);

// The rows of a new session's cache.
constexpr int32_t kInitialCacheRows = 2048;

}  // namespace sornak::funasr_nano
