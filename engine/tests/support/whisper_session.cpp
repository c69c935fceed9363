/*
 * Builds a fixture, writes it as GGUF to the path the CPU session opener supplies, and wraps the
 * opened session.
 */
#include "support/whisper_session.h"

#include <string>

#include "support/gguf_writer.h"

namespace sornak::test {

WhisperSession open_whisper(const WhisperFixture & fixture) {
    return {open_cpu_session([&](const std::string & path) {
        GgufWriter w;
        fixture.fill(w);
        w.write(path);
    })};
}

WhisperSession open_forced_whisper(const std::map<int32_t, int32_t> & next,
                                   const std::function<void(WhisperFixture &)> & design) {
    WhisperFixture f;
    // A width of 48 gives the 40 tokens a direction each and leaves 8 spare, which force_when_seen
    // needs if `design` calls it.
    f.d_model = f.ffn_dim = 48;
    f.dec_n_layers = 1;
    f.max_target_positions = 300;
    f.force_successors(next);
    if (design) design(f);
    return open_whisper(f);
}

WhisperRunSetup::WhisperRunSetup(const WhisperAdjust & adjust) {
    sornak_whisper_run_ext_init(&ext);
    ext.seed = 7;
    sornak_run_params_init(&params);
    params.language = "en";
    params.timestamps = SORNAK_TIMESTAMPS_NONE;
    // params points into this same object, so a copy would still refer to the original's ext.
    params.ext = &ext;
    if (adjust) adjust(params, ext);
}

}  // namespace sornak::test
