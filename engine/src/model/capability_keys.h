// The keys every recognition model's file may carry whatever its architecture: the capability
// flags that override the architecture's own and the language lists.
#pragma once

#include "sornak.h"

struct gguf_context;
struct sornak_model;

namespace sornak {

// The capability overrides every recognition load reads after setting its own values:
// stt.capability.translate, .lang_detect and .streaming, each a BOOL replacing the image's flag
// when present. A present key of another type ends the read with GGUF_LOAD_ERROR (flags read
// before it keep their new values). No message: the key at fault goes to *bad_key when given;
// null -> INVALID_ARGUMENT.
sornak_status read_capability_flags(const gguf_context * g, sornak_capabilities * caps,
                                    const char ** bad_key = nullptr);

// general.languages, stt.translation.target_languages and stt.translation.pairs (string arrays)
// into the model's lists; an absent key leaves its list, a wrong type ends the read with
// GGUF_LOAD_ERROR. No message: the key at fault goes to *bad_key when given; null ->
// INVALID_ARGUMENT.
sornak_status read_language_lists(const gguf_context * g, sornak_model * model, const char ** bad_key = nullptr);

}  // namespace sornak
