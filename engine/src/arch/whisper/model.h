// The whisper model: hyper-parameters, weights on the chosen back ends, front end, tokenizer and
// language tables, built from a GGUF file by `load`.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/whisper/hparams.h"
#include "arch/whisper/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak {
struct LoadContext;
}

namespace sornak::whisper {

class WhisperModel : public ModelWithWeights {
  public:
    WhisperModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    WhisperHparams hparams;
    WhisperWeights weights;  // handles into weight_ctx
    std::vector<std::string> language_codes;
    // The "<|code|>" token of every code, only for a model that detects languages.
    std::vector<int32_t> language_token_ids;
    std::optional<MelFrontend> frontend;
};

// Descriptor hook: builds the model from a GGUF file.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);

// The log-mel front end of the record with the file's own tables (empty: computed). Replaces a
// front end already there; GGUF_LOAD_ERROR (logged) for a normalisation it cannot apply or a
// table of the wrong size.
sornak_status make_mel_frontend(const WhisperHparams & hp, std::vector<float> && filterbank,
                                std::vector<float> && window, std::optional<MelFrontend> * out);

// Fixed capability values and feature bits, before the file's capability keys.
void set_capabilities(WhisperModel & model);

}  // namespace sornak::whisper
