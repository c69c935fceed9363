/*
 * Builds the prompt by appending, keeping the recorded audio positions in step with the ids.
 * Positions are therefore strictly ascending, which the prefix and contiguity queries rely on.
 */
#include "speech_llm/audio_prompt.h"

namespace sornak::speech_llm {

AudioPrompt & AudioPrompt::add(int32_t id) {
    ids_.push_back(id);
    return *this;
}

AudioPrompt & AudioPrompt::add(std::initializer_list<int32_t> ids) {
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    return *this;
}

AudioPrompt & AudioPrompt::add(const std::vector<int32_t> & ids) {
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    return *this;
}

AudioPrompt & AudioPrompt::add_audio(int32_t placeholder, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // Recorded before the push, so it is the placeholder's own index: after 3 ids, two
        // placeholders record 3 and 4.
        audio_positions_.push_back(static_cast<int64_t>(ids_.size()));
        ids_.push_back(placeholder);
    }
    return *this;
}

int32_t AudioPrompt::prefix() const {
    return audio_positions_.empty() ? length() : static_cast<int32_t>(audio_positions_.front());
}

// No placeholder, or just one, counts as contiguous.
bool AudioPrompt::audio_contiguous() const {
    for (size_t k = 1; k < audio_positions_.size(); ++k)
        if (audio_positions_[k] != audio_positions_[k - 1] + 1) return false;
    return true;
}

}  // namespace sornak::speech_llm
