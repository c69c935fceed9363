// The diarizer's streaming forward: the recording's mel features walk through in chunks; each
// chunk's new audio is pre-encoded once, then the encoder layers and the head run over the speaker
// cache, the FIFO and the chunk, and the cache update keeps the memory bounded.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/sortformer/hparams.h"
#include "arch/sortformer/speaker_cache.h"
#include "arch/sortformer/stream_settings.h"
#include "arch/sortformer/weights.h"
#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak::sortformer {

// One chunk's mel window [start, end); its own frames end at chunk_end.
struct ChunkWindow {
    int32_t start = 0;
    int32_t end = 0;
    int32_t chunk_end = 0;
    int32_t lc_frames = 0;  // encoder frames of left and right context in the window
    int32_t rc_frames = 0;
    int32_t drop = 0;  // pre-encoded frames dropped from the window's start
};

// Every chunk window over n_frames mel frames with subsampling d (at least 1).
std::vector<ChunkWindow> chunk_windows(int32_t n_frames, int32_t d, const StreamSettings & s);

class StreamState {
  public:
    StreamState() = default;
    ~StreamState();
    StreamState(const StreamState &) = delete;
    StreamState & operator=(const StreamState &) = delete;

    ggml_context * chunk_ctx = nullptr;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    SpeakerCache cache;
    std::vector<float> chunk_features;
    std::vector<float> chunk_emb;
    std::vector<float> concat;
    std::vector<float> inference;
};

struct StreamModel {
    const SortformerHparams & hparams;
    const fastconformer::EncoderHparams & encoder;
    const fastconformer::EncoderWeights & encoder_weights;
    const SortformerHeadWeights & head;
    const char * backend_name;
};

// `mel` holds n_mels rows of n_frames values. Appends S probabilities per output frame to the
// state's cache output. 1 bad arguments, 13 aborted (through `session`), 7 / 4 / 8 when a context,
// graph or computation fails.
sornak_status stream_forward(StreamState & state, const StreamModel & model, ggml_backend_sched_t sched,
                             int32_t n_threads, const StreamSettings & settings, const float * mel, int32_t n_mels,
                             int32_t n_frames, SessionCore * session);

}  // namespace sornak::sortformer
