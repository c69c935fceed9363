/*
 * Holds one sink of two function pointers and forwards a dump to it only when both are set and its
 * `enabled` function returns true.
 */
#include "arch/parakeet/decoder_dump.h"

namespace sornak::parakeet {
namespace {
DecoderDumpSink g_sink;
}  // namespace

void set_decoder_dump_sink(const DecoderDumpSink & sink) { g_sink = sink; }

bool decoder_dump_enabled() { return g_sink.enabled && g_sink.host_f32 && g_sink.enabled(); }

void decoder_dump(const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                  const char * kind) {
    if (decoder_dump_enabled()) g_sink.host_f32(name, data, count, shape, n_dims, kind);
}

}  // namespace sornak::parakeet
