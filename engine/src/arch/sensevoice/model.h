// The sensevoice model (filter-bank features with CMVN, four learned prefix rows before the
// frames, a two-stack SAN-M encoder and a CTC head on the chosen back ends, with its front end and
// tokenizer) and its recognition session.
#pragma once

#include <ggml.h>

#include <optional>
#include <vector>

#include "arch/sensevoice/hparams.h"
#include "arch/sensevoice/weights.h"
#include "audio/fbank.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::sensevoice {

class SenseVoiceModel : public ModelWithWeights {
  public:
    SenseVoiceModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    SenseVoiceHparams hparams;
    SenseVoiceWeights weights;  // handles into weight_ctx
    std::optional<FbankFrontend> frontend;
};

class SenseVoiceSession : public sornak_session {
  public:
    std::vector<float> features;   // T × d_input stacked rows of the single run
    std::vector<float> positions;  // R × d_input position table
    std::vector<float> log_probs;  // R × V per utterance (B of them in a batch)
    std::vector<int32_t> ids;      // the kept ids of the last decoding
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(SenseVoiceModel & model);

// Greedy CTC over `rows` rows of `classes` log-probabilities (the prefix rows included) into the
// session's result: tokens, text without control tokens unless the run keeps them, the raw text
// with every tag, the language the first tag names when the run asked for none, one segment over
// the audio. No kept id leaves no result.
void decode_ctc(SenseVoiceSession & s, const SenseVoiceModel & m, const sornak_run_params * params,
                const float * log_probs, int32_t rows, int32_t classes, const char * language, int n_samples);

// The audio length beyond which a run warns (it still runs all the audio).
constexpr int64_t kTrainedWindowMs = 30000;

}  // namespace sornak::sensevoice
