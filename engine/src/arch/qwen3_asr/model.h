// The qwen3_asr model (an audio encoder over fixed chunks of log-mel features whose tokens take
// the place of placeholder tokens in the chat prompt of a decoder-only language model, on the
// chosen back ends, with its front end and tokenizer) and its recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "speech_llm/chat_pieces.h"
#include "text/tokenizer.h"

namespace sornak::qwen3_asr {

// Ids of the chat-template pieces.
using ChatTokens = speech_llm::ChatPieces;

class QwenAsrModel : public ModelWithWeights {
  public:
    QwenAsrModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    Hparams hparams;
    Weights weights;       // handles into weight_ctx
    PackedWeights packed;  // gate/up of every decoder block
    std::optional<MelFrontend> frontend;
    std::string chat_template;  // kept; no run reads it
    ChatTokens chat;
    LmDecoder decoder;  // what the core's decoder graphs read, made once the weights are packed
};

class QwenAsrSession : public sornak_session {
  public:
    QwenAsrSession() = default;
    ~QwenAsrSession() override;

    KvCache kv;          // single utterance; replaced by a run that needs more rows
    KvCache kv_batched;  // made by the batched run for its utterance count and length
    std::vector<float> mel;
    std::vector<float> audio_embeds;  // the encoder output of the last run, output_dim per token
    bool flash_encoder = true;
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
void set_capabilities(QwenAsrModel & model);

// The rows of a new session's cache.
constexpr int32_t kInitialCacheRows = 2048;

}  // namespace sornak::qwen3_asr
