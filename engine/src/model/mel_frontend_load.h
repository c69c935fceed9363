// The log-mel front end a load hook builds from its model file: the settings it read from the
// `stt.frontend.` keys, with the file's own filter bank and window when it has them.
#pragma once

#include <optional>

#include "audio/mel.h"
#include "sornak.h"

namespace sornak {

struct LoadContext;

// Reads the optional F32 tensors "frontend.mel_filterbank" (n_mels × (n_fft / 2 + 1) values) and
// "frontend.window" (win_length values) into `config`, checks it and builds the front end into
// *out. GGUF_LOAD_ERROR, logged under `name`, for a table of another type or size, or for settings
// no front end can be built from (a zero hop, a window longer than the FFT, an empty band).
sornak_status build_mel_frontend(const LoadContext & ctx, MelConfig config, const char * name,
                                 std::optional<MelFrontend> * out);

}  // namespace sornak
