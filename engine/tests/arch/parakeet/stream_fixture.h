// Streaming parakeet fixtures: a cache-aware ("chunked_limited") model with causal convolutions and
// chunk geometry keys, and a buffered ("chunked_limited_with_rc") model with its window menus, both
// with an RNN-T head; and calls of the descriptor's stream hooks.
#pragma once

#include <string>
#include <vector>

#include "model/arch_ops.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

// Left context 4 and right context 1 encoder frames (chunks of 2 frames, 2 chunks to the left);
// the training menu also offers right contexts 0 and 3.
inline ParakeetFixture cache_aware_fixture() {
    ParakeetFixture f;
    f.head = ParakeetHead::kRnnt;
    f.att_context_style = "chunked_limited";
    f.att_context_left = 4;
    f.att_context_right = 1;
    f.att_context_choices = {4, 1, 6, 0, 8, 3};
    return f;
}

// Menus of 0/2/4 frames of left context, 2/4 frames of chunk and 0/1/2 of right context.
inline ParakeetFixture buffered_fixture() {
    ParakeetFixture f;
    f.head = ParakeetHead::kRnnt;
    f.att_context_style = "chunked_limited_with_rc";
    f.att_context_left = 4;
    f.att_context_right = 2;
    f.att_chunk_left_choices = {0, 2, 4};
    f.att_chunk_chunk_choices = {2, 4};
    f.att_chunk_right_choices = {0, 1, 2};
    return f;
}

// A cache-aware model gets causal convolutions and a first chunk of one mel frame plus the right
// context, so that every chunk's frames line up with the whole encoder's.
inline void add_stream_keys(const ParakeetFixture & f, GgufWriter & w) {
    if (f.att_context_style != "chunked_limited") return;
    const std::string e = "stt.parakeet.encoder.";
    w.i32(e + "conv_context_left", f.conv_kernel - 1).i32(e + "conv_context_right", 0);
    w.i32(e + "streaming.sampling_frames_first", 1);
}

inline void write_stream_model(const ParakeetFixture & f, const std::string & path) {
    GgufWriter w;
    f.fill(w);
    add_stream_keys(f, w);
    w.write(path);
}

inline sornak_stream_update stream_update() {
    sornak_stream_update u{};
    u.struct_size = sizeof u;
    u.revision = -1;
    return u;
}

}  // namespace sornak::test
