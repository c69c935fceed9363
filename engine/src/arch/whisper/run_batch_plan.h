// What every utterance of a whisper batch shares before the shared decoder starts: the options,
// the language and task tokens, the decoder prompt in front of the start of transcript, the
// temperature ladder and the first generator seed. Whatever the shared decoder cannot reproduce
// exactly as the single run would leaves the batch to the single run.
#pragma once

#include <cstdint>
#include <vector>

#include "sornak.h"

namespace sornak::whisper {

class WhisperModel;

// Seeds the utterances' generators when the caller gives none, so that a batch is repeatable.
inline constexpr uint32_t kDefaultBatchSeed = 0x5733B17E;

struct BatchPlan {
    sornak_whisper_run_ext options{};
    bool want_ts = false;
    bool lang_detect = false;
    int32_t language_token = -1;  // -1: detected per utterance
    int32_t task_token = -1;      // lang_detect models only
    std::vector<int32_t> prompt;  // the ids before the start of transcript
    std::vector<float> ladder;
    int32_t max_initial = -1;
    uint32_t seed = kDefaultBatchSeed;  // utterance i draws from seed + i
};

// The plan of a batch whose extension passed its check; false when the batch must run serially
// (the single run then answers each utterance with its own status and messages).
bool plan_batch(const WhisperModel & model, const sornak_run_params * params, BatchPlan * out);

}  // namespace sornak::whisper
