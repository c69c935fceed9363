// The first steps of the loaders that keep their tokenizer in the GGUF, before the
// architecture reads its own hyper-parameters.
#pragma once

#include <functional>

#include "model/load_context.h"
#include "model/model.h"
#include "sornak.h"
#include "text/tokenizer.h"

namespace sornak {

// The variant (the file's, else `default_variant`), no back end yet, the architecture's fixed
// capabilities (`set_capabilities`) with no languages, then the file's capability flags and
// language lists and the vocabulary. Returns the first failure.
sornak_status load_head(const LoadContext & ctx, const char * default_variant,
                        const std::function<void()> & set_capabilities, sornak_model & m, Tokenizer & vocab);

}  // namespace sornak
