// A parakeet model's hyper-parameters as read from the `stt.parakeet.` and `stt.frontend.` keys
// into the FastConformer record.
#pragma once

#include <cstdint>
#include <vector>

#include "fastconformer/hparams.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::parakeet {

// Reads and validates every key into `out`. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR
// (logged) for a missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, fastconformer::EncoderHparams * out);

// An optional INT32 array: absent empties the list; another type is logged and refused.
sornak_status read_int_menu(const gguf_context * gguf, const char * key, std::vector<int32_t> * out);

}  // namespace sornak::parakeet
