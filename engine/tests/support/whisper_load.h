// A synthetic whisper GGUF written and loaded straight through the architecture's load hook on
// the CPU (the registry does not send whisper files to it yet), with the status, the model and
// the lines the engine logged meanwhile.
#pragma once

#include "arch/whisper/model.h"
#include "support/gguf_edits.h"
#include "support/loaded_model.h"
#include "support/whisper_fixture.h"

namespace sornak::test {

LoadedModel<whisper::WhisperModel> load_whisper(const WhisperFixture & f, const edits::KeyEdit & keys = {},
                                                const WhisperFixture::TensorEdit & tensors = {});

}  // namespace sornak::test
