// The voxtral model (a whisper-style audio encoder over fixed windows of log-mel features whose
// projected frames take the place of placeholder tokens in the instruction prompt of a
// decoder-only language model, on the chosen back ends, with its front end and tokenizer) and its
// recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::voxtral {

// Ids of the prompt's control tokens.
struct ControlTokens {
    int32_t bos = -1;
    int32_t inst = -1;         // "[INST]"
    int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;     // "[/INST]"
    int32_t transcribe = -1;   // "[TRANSCRIBE]"
    int32_t eos = -1;
};

class VoxtralModel : public ModelWithWeights {
  public:
    VoxtralModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    VoxtralHparams hparams;
    VoxtralWeights weights;  // handles into weight_ctx
    PackedWeights packed;    // gate/up of every decoder layer
    std::optional<MelFrontend> frontend;
    ControlTokens control;
    LmDecoder decoder;  // what the core's decoder graphs read, made once the weights are packed
};

class VoxtralSession : public sornak_session {
  public:
    VoxtralSession() = default;
    ~VoxtralSession() override;

    KvCache kv;                       // single utterance; replaced by a larger one when a run needs more, never shrunk
    KvCache kv_batched;               // made by the batched run for its utterance count and rows
    std::vector<float> mel;           // the features of the last run
    std::vector<float> audio_embeds;  // the projected audio of the last run, hidden_size floats per token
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
void set_capabilities(VoxtralModel & model);

// The longest audio the decoder's positions hold beside the prompt and the output reserve, in
// milliseconds; 0 when the file does not say enough to know.
int64_t max_audio_ms(const VoxtralHparams & hp);

// "[INST]", "[BEGIN_AUDIO]", "[/INST]" and "[TRANSCRIBE]", then the tokenizer's bos and eos.
// GGUF_LOAD_ERROR, logged, at the first one missing.
sornak_status resolve_control_tokens(const Tokenizer & tok, ControlTokens * out);

// Rows of a new session's cache.
constexpr int32_t kInitialCacheRows = 4096;
// Positions a prompt must leave for the output.
constexpr int32_t kGenerationReserve = 448;

}  // namespace sornak::voxtral
