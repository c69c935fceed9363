#include "arch/sortformer/stream_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/switches.h"

namespace sornak::sortformer {
namespace {

struct Preset {
    const char * name;
    int32_t chunk_len, rc, fifo_len, update_period, spkcache_len;
};

constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

void apply(const Preset & p, StreamSettings & s) {
    s.chunk_len = p.chunk_len;
    s.rc = p.rc;
    s.fifo_len = p.fifo_len;
    s.update_period = p.update_period;
    s.spkcache_len = p.spkcache_len;
}

// More frames than any buffer of the forward should ever hold (about 22 minutes at 80 ms).
constexpr long kMaxFrames = 16384;

// A decimal integer from the start of the variable (trailing characters ignored). A value
// outside [least, kMaxFrames] would size the forward's buffers from nonsense, so it is ignored
// with a warning.
void override_from_env(const char * name, long least, int32_t & field) {
    const char * text = getenv_nonempty(name);
    if (!text) return;
    char * end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text) return;
    if (errno == ERANGE || v < least || v > kMaxFrames) {
        log_message(kLogWarning, "sortformer: %s=%s ignored (outside %ld..%ld)", name, text, least, kMaxFrames);
        return;
    }
    field = static_cast<int32_t>(v);
}

}  // namespace

StreamSettings stream_settings(const SortformerHparams & hp, uint32_t preset) {
    StreamSettings s;
    s.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
    s.fifo_len = hp.stream_fifo_len;
    s.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
    s.update_period = hp.stream_update_period > 0 ? hp.stream_update_period : 188;
    if (preset >= 1 && preset <= 3) apply(kPresets[preset - 1], s);
    if (const char * name = getenv_nonempty("SORNAK_SORTFORMER_STREAM_PRESET")) {
        for (const Preset & p : kPresets)
            if (std::strcmp(name, p.name) == 0) apply(p, s);
    }
    override_from_env("SORNAK_SORTFORMER_STREAM_CHUNK_LEN", 1, s.chunk_len);
    override_from_env("SORNAK_SORTFORMER_STREAM_FIFO_LEN", 0, s.fifo_len);
    override_from_env("SORNAK_SORTFORMER_STREAM_SPKCACHE_LEN", 1, s.spkcache_len);
    override_from_env("SORNAK_SORTFORMER_STREAM_UPDATE_PERIOD", 1, s.update_period);
    override_from_env("SORNAK_SORTFORMER_STREAM_RC", 0, s.rc);
    override_from_env("SORNAK_SORTFORMER_STREAM_LC", 0, s.lc);
    return s;
}

}  // namespace sornak::sortformer
