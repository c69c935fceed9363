// The filter-bank front end a load hook builds from its model file's settings.
#pragma once

#include <optional>

#include "audio/fbank.h"
#include "model/fbank_frontend_keys.h"
#include "sornak.h"

namespace sornak {

// The front end's settings from the file's keys: its bands, rate, frame length and shift, stacking
// and upscaling; rows `feature_dim` wide; no CMVN.
FbankConfig fbank_config(const FbankFrontendFields & keys, int32_t feature_dim);

// Builds the front end into *out, taking over the config's CMVN vectors. GGUF_LOAD_ERROR, logged
// under `name` with the reason, for settings no front end can be built from (a size below 1, a
// row width other than n_mels × lfr_m, CMVN asked for without one statistic per column).
sornak_status build_fbank_frontend(FbankConfig config, const char * name, std::optional<FbankFrontend> * out);

}  // namespace sornak
