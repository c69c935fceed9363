// The granite_speech model (a conformer encoder over stacked log-mel frames with block-local
// Shaw attention, a windowed Q-Former projector whose query rows take the place of audio tokens
// in a chat prompt, and a decoder-only language model with scaled embeddings, attention,
// residual branches and logits) and its recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/batch_norm_fold.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::granite {

// Ids of the tokenizer pieces the prompt is built from; -1 until found.
struct SpecialPieces {
    int32_t audio = -1;          // "<|audio|>", required
    int32_t end_of_text = -1;    // "<|end_of_text|>", required
    int32_t pad = -1;            // "<|pad|>", required
    int32_t start_of_role = -1;  // "<|start_of_role|>", optional
    int32_t end_of_role = -1;    // "<|end_of_role|>", optional
};

class GraniteModel : public ModelWithWeights {
  public:
    GraniteModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GraniteHparams hparams;
    GraniteWeights weights;        // handles into weight_ctx
    FoldedBatchNorms batch_norms;  // every encoder block's folded pair, on the last back end
    PackedWeights packed;          // gate/up of every decoder block
    std::optional<MelFrontend> frontend;
    std::string chat_template;
    SpecialPieces pieces;
    LmDecoder decoder;  // what the core's decoder graphs read, made once the weights are packed
};

class GraniteSession : public sornak_session {
  public:
    GraniteSession() = default;
    ~GraniteSession() override;

    std::vector<float> features;          // stacked mel frames of the last utterance
    std::vector<float> audio_embeddings;  // projector rows of the last utterance, decoder width each
    int32_t n_audio = 0;
    bool flash_encoder = false;  // no graph reads it
    bool flash_decoder = true;
    KvCache kv;          // single utterance; grows, never shrinks
    KvCache kv_batched;  // the batched run's, for one batch size and context
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);
sornak_status validate_run(sornak_session * session, const sornak_run_params * params);

// Every utterance through the single-utterance run, one result each.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(GraniteModel & model);

// The five pieces in order; the first missing required one is GGUF_LOAD_ERROR (logged).
sornak_status find_special_pieces(const Tokenizer & vocab, SpecialPieces * pieces);

// Every encoder block's batch norm folded into the model's own buffer on its last back end.
sornak_status fuse_batch_norm(GraniteModel & model);

}  // namespace sornak::granite
