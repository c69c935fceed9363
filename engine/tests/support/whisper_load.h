// Synthetic whisper files loaded on the CPU, with the status, the model and the lines the engine
// logged meanwhile: a GGUF straight through the architecture's load hook, a legacy file through
// the public entry.
#pragma once

#include <string>

#include "arch/whisper/model.h"
#include "support/gguf_edits.h"
#include "support/loaded_model.h"
#include "support/whisper_fixture.h"

namespace sornak::test {

LoadedModel<whisper::WhisperModel> load_whisper(const WhisperFixture & f, const edits::KeyEdit & keys = {},
                                                const WhisperFixture::TensorEdit & tensors = {});

// The bytes of a legacy .bin file, loaded through the public entry (which sends ggml-magic files
// to the legacy loader) on the CPU.
LoadedModel<whisper::WhisperModel> load_whisper_bin(const std::string & bytes);

}  // namespace sornak::test
