// A chat prompt of a speech-LLM in which placeholder tokens stand for the encoder's audio rows:
// the ids in order and the index of every placeholder, so that the prefill graphs splice the
// audio rows in (prefix, audio, suffix) or place them slot by slot (batched).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sornak::speech_llm {

class AudioPrompt {
  public:
    AudioPrompt & add(int32_t id);
    AudioPrompt & add(std::initializer_list<int32_t> ids);
    AudioPrompt & add(const std::vector<int32_t> & ids);
    // n copies of the placeholder id, each recorded as an audio position.
    AudioPrompt & add_audio(int32_t placeholder, int32_t n);

    const std::vector<int32_t> & ids() const { return ids_; }
    const std::vector<int64_t> & audio_positions() const { return audio_positions_; }
    int32_t length() const { return static_cast<int32_t>(ids_.size()); }
    int32_t n_audio() const { return static_cast<int32_t>(audio_positions_.size()); }
    // Tokens before the first placeholder (the whole prompt without audio).
    int32_t prefix() const;
    // Tokens after the last placeholder.
    int32_t suffix() const { return length() - prefix() - n_audio(); }
    // Whether the placeholders form one run (what a splice needs).
    bool audio_contiguous() const;

  private:
    std::vector<int32_t> ids_;
    std::vector<int64_t> audio_positions_;
};

}  // namespace sornak::speech_llm
