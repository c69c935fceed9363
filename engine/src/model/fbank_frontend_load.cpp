/*
 * Copies the file's front-end settings into an FbankConfig and constructs the front end from one,
 * testing the config in between so that unusable settings end as a logged load error.
 */
#include "model/fbank_frontend_load.h"

#include <string>
#include <utility>

#include "core/log.h"

namespace sornak {

FbankConfig fbank_config(const FbankFrontendFields & k, int32_t feature_dim) {
    FbankConfig c;
    c.n_mels = k.num_mels;
    c.sample_rate = k.sample_rate;
    c.frame_length = k.win_length;
    c.frame_shift = k.hop_length;
    c.lfr_m = k.lfr_m;
    c.lfr_n = k.lfr_n;
    c.feature_dim = feature_dim;
    c.upscale_samples = k.upscale_samples;
    return c;
}

sornak_status build_fbank_frontend(FbankConfig config, const char * name, std::optional<FbankFrontend> * out) {
    if (const std::string problem = fbank_config_problem(config); !problem.empty())
        return log_load_error(name, "%s", problem.c_str());
    // Reached only with a config that passed, so a refusal leaves *out as it was.
    out->emplace(std::move(config));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
