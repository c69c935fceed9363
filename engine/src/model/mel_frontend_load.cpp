/*
 * Builds a log-mel front end from settings and the file's optional tables. The tables go into the
 * function's own copy of the settings before the check, so mel_config_problem sees both together,
 * and *out is filled only when it finds no problem.
 */
#include "model/mel_frontend_load.h"

#include <cstdint>
#include <string>

#include "core/log.h"
#include "model/load_context.h"
#include "model/weights.h"

namespace sornak {

sornak_status build_mel_frontend(const LoadContext & ctx, MelConfig c, const char * name,
                                 std::optional<MelFrontend> * out) {
    // Without positive dimensions the settings are refused below; no table size can be expected.
    if (c.n_mels > 0 && c.n_fft > 0 && c.win_length > 0) {
        // One row of n_fft / 2 + 1 bins per mel band: 80 bands with n_fft 400 need 80 × 201 =
        // 16080 values.
        const uint64_t bank = static_cast<uint64_t>(c.n_mels) * static_cast<uint64_t>(c.n_fft / 2 + 1);
        int got = read_f32_tensor(ctx.gguf(), &ctx, "frontend.mel_filterbank", bank, name, &c.mel_filterbank);
        // An absent table is no error; any result but these two ends the load.
        if (got != kReadF32Ok && got != kReadF32Absent) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        got = read_f32_tensor(ctx.gguf(), &ctx, "frontend.window", static_cast<uint64_t>(c.win_length), name,
                              &c.window_values);
        if (got != kReadF32Ok && got != kReadF32Absent) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (const std::string problem = mel_config_problem(c); !problem.empty())
        return log_load_error(name, "%s", problem.c_str());
    out->emplace(c);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
