// The steps every loader that keeps its tokenizer in the GGUF takes alike: the head, before the
// architecture reads its own hyper-parameters, and the placing of its weights once it has bound
// them.
#pragma once

#include <functional>

#include "model/load_context.h"
#include "backend/device_select.h"
#include "model/model.h"
#include "model/model_with_weights.h"
#include "model/weights.h"
#include "sornak.h"
#include "text/tokenizer.h"

namespace sornak {

// The core's readers of the file's capability flags and language lists, a refusal logged under
// `name` with the key at fault: "<name>: KV <key> has wrong type (...)".
sornak_status read_capability_keys(const gguf_context * g, const char * name, sornak_model & m);

// Tokenizer::load, a refusal logged under `name` with what is wrong with which key (unless the
// tokenizer logged it itself).
sornak_status load_vocabulary(const gguf_context * g, const char * name, Tokenizer & vocab);

// The variant (the file's, else `default_variant`), no back end yet, the architecture's fixed
// capabilities (`set_capabilities`) with no languages, then the file's capability flags and
// language lists and the vocabulary, refusals logged under the file's architecture name.
// Returns the first failure.
sornak_status load_head(const LoadContext & ctx, const char * default_variant,
                        const std::function<void()> & set_capabilities, sornak_model & m, Tokenizer & vocab);

// With the file's tensor descriptions bound in the model's weight_ctx: the back ends the load
// parameters ask for (the model names its primary) and the weights stored on them. Returns the
// first failure.
sornak_status place_weights(const LoadContext & ctx, const sornak_model_load_params & params, const char * name,
                            const gguf_context * file, ModelWithWeights & m);

}  // namespace sornak
