// One tiny whisper model written twice, as a legacy ggml .bin file and as the GGUF file a
// converter makes of it: the legacy file's real vocabulary layout (text pieces, then the control,
// language and timestamp tokens at their fixed ids), 30 s windows, and the same weights in both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/whisper_bin_writer.h"
#include "support/whisper_fixture.h"

namespace sornak::test {

// The fixed token ids of the two legacy vocabularies (51864 pieces English-only, 51865
// multilingual with 99 languages).
struct LegacyWhisperIds {
    int32_t n_vocab, end_of_text, start, first_language, translate, transcribe, start_of_prev, no_speech, no_timestamps,
        timestamp_begin;
    int32_t n_languages;
    static LegacyWhisperIds of(bool multilingual);
};

struct WhisperTwin {
    bool multilingual = false;
    // The file's text pieces as raw bytes (ids 0, 1, ...); the GGUF twin holds them byte-level.
    std::vector<std::string> pieces = {"!", "\"", "#", "hello", " world"};
    WhisperFixture fixture;  // geometry and weights of both files

    explicit WhisperTwin(bool multilingual);
    LegacyWhisperIds ids() const { return LegacyWhisperIds::of(multilingual); }

    LegacyWhisperBin legacy() const;
    void write_legacy(const std::string & path) const;
    void write_gguf(const std::string & path) const;
};

// The fixture's weights in a legacy file under the name map's legacy names, convolution biases
// stored as (1, d) as those files do; English-only control layout unless the vocabulary says
// otherwise.
LegacyWhisperBin legacy_twin(const WhisperFixture & f, const std::vector<std::string> & pieces = {});

}  // namespace sornak::test
