// Where the decoders' debug dumps go. The engine's tensor-dump service plugs in here; with
// nothing plugged in dumping is off and every dump point costs one test.
#pragma once

#include <cstdint>

namespace sornak::parakeet {

struct DecoderDumpSink {
    bool (*enabled)() = nullptr;
    // Host values with an explicit shape (outermost first) and a kind label.
    void (*host_f32)(const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                     const char * kind) = nullptr;
};

// Process-wide, like the dump service itself; not meant to change while a decoder runs.
void set_decoder_dump_sink(const DecoderDumpSink & sink);

bool decoder_dump_enabled();
void decoder_dump(const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                  const char * kind);

}  // namespace sornak::parakeet
