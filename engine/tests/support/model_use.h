// A model file used the way its roles allow, through the public calls where there are any: loaded
// on the CPU, then a session and runs of a tone (a diarized one too when the model labels
// speakers), and the diarization, language-identification and voice-activity tables. What the
// model sweep does in each child and the tables of broken files check.
#pragma once

#include <functional>
#include <string>

#include "sornak.h"

namespace sornak::test {

struct ModelStep {
    std::string name;  // "load", "session", "run_1s", "run_31s", "run_diarized", "diarize", "langid", "vad"
    sornak_status status = SORNAK_STATUS_OK;
};

// `on_step` is called after each step; a step that fails ends the steps that depend on it. With
// `long_audio`, every run is repeated on 31 s, past one window of the architectures that window.
void use_model_file(const std::string & path, bool long_audio, const std::function<void(const ModelStep &)> & on_step);

}  // namespace sornak::test
