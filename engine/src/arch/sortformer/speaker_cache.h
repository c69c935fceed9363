// The diarizer's bounded streaming memory: a FIFO of the newest frames and a speaker cache that
// keeps, per speaker, the frames that speak most clearly for it plus a few silence slots.
// Embeddings are pre-encoded frames (d_model floats), probabilities S floats per frame; both
// frame-major.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/stream_settings.h"

namespace sornak::sortformer {

struct SpeakerCache {
    std::vector<float> cache_emb;    // K × d_model
    std::vector<float> cache_probs;  // K × S, once valid
    bool cache_probs_valid = false;  // the cache carries probabilities only after its first compression
    int32_t cache_len = 0;           // K
    std::vector<float> fifo_emb;     // L × d_model
    std::vector<float> fifo_probs;   // L × S
    int32_t fifo_len = 0;            // L
    std::vector<float> silence_emb;  // running mean of silent frames' embeddings
    int32_t silence_count = 0;
    std::vector<float> out_probs;  // every chunk's own frames, in order
    int32_t out_frames = 0;
    int32_t compressions = 0;
};

// Takes one chunk: `emb` holds its F frames (lc_frames and rc_frames of them context), `probs`
// the inference output over cache, FIFO and chunk (N = K + L + F frames).
void cache_update(SpeakerCache & c, const StreamSettings & s, int32_t n_speakers, int32_t d_model, const float * emb,
                  int32_t n_frames, const float * probs, int32_t n_probs, int32_t lc_frames, int32_t rc_frames);

// Shrinks the cache to spkcache_len frames.
void compress_cache(SpeakerCache & c, const StreamSettings & s, int32_t n_speakers, int32_t d_model);

// Adds scale × ln 2 to each speaker's k best scores (n × S, frame-major); ties go to the earlier frame.
void boost_top_frames(std::vector<float> & scores, int32_t n_frames, int32_t n_speakers, int32_t k, float scale);

}  // namespace sornak::sortformer
