// What a parakeet session keeps between the calls of a stream: the cache-aware chunk encoder's
// caches, memoised position projections, scheduler and reusable graph, and the stream's audio,
// decoder and window bookkeeping shared by the cache-aware and buffered modes.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "fastconformer/encoder_graph.h"
#include "sornak.h"

namespace sornak::parakeet {

// The per-layer cache tensors a streaming graph reads, the successors it writes, and the memoised
// position projections it may use instead of its own.
struct StreamCacheIo {
    std::vector<ggml_tensor *> channel_in, time_in, k_in, v_in;
    std::vector<ggml_tensor *> channel_out, time_out, k_out, v_out;  // filled by the builder
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_proj_len = -1;
};

// What decides whether a streaming graph can serve the next chunk.
struct StreamGraphKey {
    int32_t window_frames = 0;
    int32_t drop_frames = 0;
    int32_t pos_proj_len = -1;
    int32_t cache_type = 0;
    bool speaker_masks = false;
    bool operator==(const StreamGraphKey &) const = default;
};

// The cache-aware chunk encoder's state; frees its ggml objects with the session.
struct ChunkEncoderState {
    ChunkEncoderState() = default;
    ~ChunkEncoderState();
    ChunkEncoderState(const ChunkEncoderState &) = delete;
    ChunkEncoderState & operator=(const ChunkEncoderState &) = delete;

    // Forgets the reusable graph and frees its context.
    void drop_graph();
    // Frees the memoised position projections.
    void drop_pos_proj();
    // Trades everything but the scheduler with `other`: one session encodes several streams in
    // turn on its one scheduler. A graph handed over may have been allocated on it before another
    // stream's; the caller drops it unless it was the last one allocated.
    void swap_stream(ChunkEncoderState & other);

    bool caches_ready = false;
    ggml_context * cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;  // one per layer
    int32_t cached_frames = 0;                                           // 0 … Tc
    int32_t chunk_counter = 0;
    ggml_context * pos_ctx = nullptr;
    ggml_backend_buffer_t pos_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_proj_len = -1;
    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    int32_t sched_nodes = 0;
    fastconformer::EncoderGraph graph;
    StreamCacheIo graph_io;
    StreamGraphKey graph_key;
    bool graph_valid = false;
    std::vector<float> pos_table, inv_freq, mask, enc_out;
};

// A stream's progress. Sample and frame counts are absolute from the stream's start.
struct StreamState {
    bool begun = false;  // a stream was begun on the session
    bool buffered = false;
    bool broken = false;  // a step failed after its state moved on; feeds refuse until a new begin
    sornak_run_params params{};
    std::string language;        // the copy params.language points to: the caller's text may not outlive begin
    std::vector<float> pending;  // received and not yet dropped
    int64_t samples_received = 0;
    std::vector<float> features;
    std::vector<DecodedToken> decoded;
    size_t committed = 0;  // decoded tokens the session result holds
    int64_t mel_consumed = 0;
    int64_t samples_dropped = 0;
    int32_t right = 0, left = 0;  // attention context chosen at begin, encoder frames
    int32_t new_first = 0, new_later = 0;
    int32_t window_first = 0, window_later = 0;
    int32_t drop_first = 0, drop_later = 0;
    bool first_chunk = true;
    // Buffered mode: the window geometry in encoder frames and samples, and its position.
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t consumed = 0, window_left = 0, take = 0, carry = 0;
    bool first_window_done = false;
    int32_t window_counter = 0;
};

}  // namespace sornak::parakeet
