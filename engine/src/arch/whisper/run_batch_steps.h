// The lock-step decoder of a whisper batch: a cache with one sequence per utterance, the cross
// keys and values of every utterance's encoder output, and one batched step graph that takes one
// token per utterance at a common position. The graph attends over a window of self positions
// that doubles, and is rebuilt, when a step reaches it.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/graphs.h"
#include "decode/encdec_batch_run.h"
#include "sornak.h"

namespace sornak::whisper {

class WhisperModel;
class WhisperSession;

class BatchSteps {
  public:
    BatchSteps(WhisperSession & s, const WhisperModel & m, int n) : s_(s), m_(m), n_(n) {}

    // Sequences of `length` prompt tokens over encoder outputs of up to t_max frames: the cache
    // (the session's when its shape fits, cleared), the cross keys and values of the utterances
    // marked ok (the others see one zero frame) and the graph of the first window.
    // GGUF_LOAD_ERROR, OUT_OF_MEMORY or BACKEND_ERROR when a part cannot be made.
    sornak_status open(const std::vector<BatchUtterance> & utterances, int t_max, int length);

    // Masks every self position, for a new pass from position 0.
    void rewind();

    // Makes the window cover position k (a new graph when it grows).
    sornak_status prepare_batched_step(int k);

    // tokens[b] of every utterance at position k (< capacity), its keys and values into cache row k.
    sornak_status run_batched_step(int k, const std::vector<int32_t> & tokens);

    // The raw logits of the last step, n_vocab per utterance; the caller may change them until the
    // next download.
    std::vector<float> & download_logits();

    // Self positions each utterance may take; the window the graph attends now.
    int capacity() const { return capacity_; }
    int window() const { return window_; }

  private:
    sornak_status build_batched_step(int window);

    WhisperSession & s_;
    const WhisperModel & m_;
    const int n_;
    int t_max_ = 0, capacity_ = 0, window_ = 0;
    BatchedStepGraph graph_;
    std::vector<ggml_fp16_t> self_mask_, cross_mask_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> rows_;
    std::vector<float> logits_;
};

}  // namespace sornak::whisper
