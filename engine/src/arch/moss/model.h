// The moss model (a whisper-style audio encoder over fixed-length chunks, an adaptor merging its
// frames into audio embeddings that stand in for placeholder tokens, with elapsed seconds written
// into the prompt, and a decoder-only language model that writes a transcript marked with speaker
// tags and time markers), on the chosen back ends with its front end and tokenizer, and its
// recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::moss {

class MossModel : public ModelWithWeights {
  public:
    MossModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;       // handles into weight_ctx
    PackedWeights packed;  // gate/up of every decoder block
    std::optional<MelFrontend> frontend;
    std::string chat_template;  // kept; the prompt is the file's own token arrays
    LmDecoder decoder;          // what the core's decoder graphs read, made once the weights are packed
};

class MossSession : public sornak_session {
  public:
    MossSession() = default;
    ~MossSession() override;

    KvCache kv;                       // single utterance; replaced by a run that needs more rows
    KvCache kv_batched;               // made by the batched run for its utterance count and rows
    std::vector<float> mel;           // the current chunk's features
    std::vector<float> audio_embeds;  // the last encode's audio embeddings, hidden_size each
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
void set_capabilities(MossModel & model);

// Whether the instruction, framed by its head and tail tokens, encodes to the prompt suffix: the
// suffix may then be rewritten to carry vocabulary terms.
bool instruction_matches_suffix(const MossModel & model);

// The rows of a new session's cache.
constexpr int32_t kInitialCacheRows = 2048;

}  // namespace sornak::moss
