// The moonshine-streaming stream extension record and the stream's internal steps, for the hooks
// and their tests.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"

// Caller-owned, pointed to by sornak_stream_params.ext (kind SORNAK_EXT_KIND_STREAM).
struct sornak_moonshine_streaming_stream_ext {
    uint64_t struct_size;  // at least 24
    uint32_t tag;          // SORNAK_EXT_TAG_MSST
    uint32_t reserved0;
    int32_t interval_ms;  // re-decode interval; -1: 240; -2 or less: invalid
    int32_t reserved1;
};

namespace sornak::moonshine_streaming {

// The leading tokens on which the last `depth` decodes (the session's agreement depth, 3 when 0)
// agree, after adding `ids` to the history; 0 while fewer decodes exist.
int stable_prefix(MoonshineStreamingSession & s, const std::vector<int32_t> & ids);

}  // namespace sornak::moonshine_streaming
