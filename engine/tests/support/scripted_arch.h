// A test-only speech-recognition architecture whose hooks do what the test's script says (return
// a status, fill a result, throw) and record every call, so that the core's session, run and
// batch code can be tested before any real family exists. Its models are loaded through the
// public load call from a tiny GGUF file, reached through the registry's test-only seam.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/arch_ops.h"
#include "model/model.h"
#include "model/session.h"
#include "sornak.h"
#include "support/handles.h"
#include "text/tokenizer.h"

namespace sornak::test {

enum class Throw { none, bad_alloc, runtime, other };

// Throws as asked: std::bad_alloc, std::runtime_error("scripted failure") or an int.
void throw_as(Throw what);

using RunHook = std::function<sornak_status(sornak_session *, const float *, int, const sornak_run_params *)>;

// What the hooks do, and what they saw. One per process; a test resets it (script() = {}).
struct ArchScript {
    sornak_status init_status = SORNAK_STATUS_OK;  // a failing init_context still leaves its session in *out
    Throw init_throw = Throw::none;                // thrown after the session is in *out
    sornak_status validate_status = SORNAK_STATUS_OK;
    Throw validate_throw = Throw::none;
    // The run hook: by default fills the result with `run_text` and returns `run_status`.
    sornak_status run_status = SORNAK_STATUS_OK;
    Throw run_throw = Throw::none;  // thrown after the result is filled
    std::string run_text = "scripted text";
    RunHook run;                // replaces the default run when set
    uint32_t accepted_tag = 0;  // the run extension tag ext_supported accepts (0: none)

    std::vector<std::string> calls;          // "init_context", "validate_run", "run", "end_run", "session_free"
    sornak_session_params session_params{};  // as init_context saw them
    sornak_run_params run_params{};          // the copy the run hook got
};
ArchScript & script();

struct ScriptedModel : sornak_model {
    const Tokenizer * tokenizer() const override { return with_tokenizer ? &tok : nullptr; }
    Tokenizer tok;
    bool with_tokenizer = false;
};

struct ScriptedSession : sornak_session {
    ~ScriptedSession() override;
    void end_run() override;
};

extern const sornak_arch_ops kScriptedArch;  // "sornak_test_scripted"

// Fills the session's result: one segment of two words of one token each, the text, raw text
// "raw " + text, language "en", segment timestamps, and the run times.
void fill_result(sornak_session * session, const std::string & text);

using ModelPtr = std::unique_ptr<ScriptedModel, ModelFree>;
using SessionPtr = std::unique_ptr<sornak_session, SessionFree>;

// A model of the scripted architecture loaded through sornak_model_load_file (variant
// "scripted-v1", capabilities: 16 kHz, segment timestamps, no language lists, no features).
ModelPtr load_scripted_model();

// A fresh script, a freshly loaded scripted model and one session on it with default parameters.
class ScriptedSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script() = ArchScript{};
        model = load_scripted_model();
        sornak_session * s = nullptr;
        ASSERT_EQ(sornak_session_init(model.get(), nullptr, &s), SORNAK_STATUS_OK);
        session.reset(s);
    }

    ModelPtr model;
    SessionPtr session;
};

}  // namespace sornak::test
