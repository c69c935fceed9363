// The application's engine run: the settings it passes, the texts and messages it hands back, the
// poisoned lock and overlapping callers, over the real engine with the scripted test architecture.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "model/session.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"
#include "support/spelling_parakeet.h"
#include "support/tracked_arch.h"
#include "support/tracked_engine.h"

namespace quorvel {
namespace {

using sornak::test::fill_result;
using sornak::test::script;
using sornak::test::TempDir;
using sornak_bind::test::TrackedArch;

// The match is exact, so "EN" is not "en". A language that isn't listed is left out of the options
// rather than passed on, and an empty list leaves out all of them.
TEST(RunOptionsTest, LanguageOnlyWhenListed) {
    const std::vector<std::string> listed{"en", "de"};
    EXPECT_EQ(detail::run_options(listed, {.language = "en"}).language, "en");
    EXPECT_EQ(detail::run_options(listed, {.language = "EN"}).language, std::nullopt);
    EXPECT_EQ(detail::run_options(listed, {.language = ""}).language, std::nullopt);
    EXPECT_EQ(detail::run_options({}, {.language = "en"}).language, std::nullopt);
}

// Terms are split at a comma followed by a space, which is why "a,b" stays one term. Each piece is
// then trimmed, including the no-break space U+00A0 and the wide space U+3000, and empty pieces
// are dropped: "Kubernetes, " gives one term, " , , " gives none.
TEST(RunOptionsTest, VocabularyTerms) {
    const struct {
        std::string vocabulary;
        std::vector<std::string> terms;
    } cases[] = {
        {"GitHub, PyTorch", {"GitHub", "PyTorch"}},
        {"a,b", {"a,b"}},
        {"New York,  Boston", {"New York", "Boston"}},
        {" , , ", {}},
        {"", {}},
        {"Kubernetes, ", {"Kubernetes"}},
        {"\u00a0Zürich\u3000, , Genève", {"Zürich", "Genève"}},
    };
    for (const auto & c : cases)
        EXPECT_EQ(detail::run_options({}, {.vocabulary = c.vocabulary}).vocabulary, c.terms) << c.vocabulary;
}

// Runs go through the real engine session, with the model's answer scripted. The script can be
// swapped between runs without building the engine again.
class EngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<Engine> make_engine(std::vector<std::string> languages = {"en"}) {
        return test::tracked_engine(arch, dir.path(), std::move(languages));
    }
    // Captures by value, since the script runs long after this call has returned. The text is
    // filled in even with a failing status, so a test can show that it isn't handed back.
    void answer(const std::string & text, sornak_status status = SORNAK_STATUS_OK) {
        script().run = [=](sornak_session * s, const float *, int, const sornak_run_params *) {
            fill_result(s, text);
            return status;
        };
    }

    TrackedArch arch;
    TempDir dir;
    std::vector<float> audio = std::vector<float>(1600, 0.01f);
};

TEST_F(EngineTest, TextAndMessages) {
    auto engine = make_engine();
    // Blank output is a success with an empty text, not an error. A truncated run is an error, and
    // its "words so far" don't reach the caller.
    const struct {
        std::string text;
        sornak_status status;
        bool ok;
        std::string expected;
    } cases[] = {
        {"  hello world\n", SORNAK_STATUS_OK, true, "hello world"},
        {" \t\n", SORNAK_STATUS_OK, true, ""},
        {"", SORNAK_STATUS_INPUT_TOO_SHORT, false,
         "transcribe failed: input too short: run: input audio too short (status 21)"},
        {"words so far", SORNAK_STATUS_OUTPUT_TRUNCATED, false,
         "transcribe failed: output truncated before end-of-stream: run: output truncated: decode hit the "
         "context/generation cap before end-of-stream (status 18)"},
    };
    for (const auto & c : cases) {
        answer(c.text, c.status);
        const auto r = run_engine(*engine, audio.data(), audio.size(), {.language = "en"});
        ASSERT_EQ(r.ok(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected);
    }
    // A count the engine cannot take fails before the samples are read.
    const auto huge = run_engine(*engine, audio.data(), size_t{INT32_MAX} + 1, {});
    // The buffer holds just 1600 samples, so reading as many as this count claims would run far
    // past its end.
    EXPECT_EQ(huge.error(), "transcribe failed: invalid argument: length 2147483648 exceeds i32::MAX");
    // A term holding a NUL byte.
    answer("unused");
    // The explicit length of 3 keeps the NUL byte; a plain literal would end after the "a". The
    // position in the message counts from zero, hence 1.
    const auto nul = run_engine(*engine, audio.data(), audio.size(), {.vocabulary = std::string("a\0b", 3)});
    EXPECT_EQ(nul.error(),
              "transcribe failed: string contains an interior NUL byte: nul byte found in provided data at position: "
              "1");
}

TEST_F(EngineTest, SettingsReachTheEngine) {
    std::string language;
    std::vector<std::string> terms;
    // Copies the language and the terms into the test's own strings during the run, so the checks
    // afterwards don't depend on how long the parameters live.
    script().run = [&](sornak_session * s, const float *, int, const sornak_run_params * p) {
        language = p->language ? p->language : "(none)";
        terms.assign(p->vocabulary, p->vocabulary + p->n_vocabulary);
        fill_result(s, "ok");
        return SORNAK_STATUS_OK;
    };
    auto engine = make_engine({"en", "de"});
    ASSERT_TRUE(run_engine(*engine, audio.data(), audio.size(), {"de", "GitHub, PyTorch"}).ok());
    EXPECT_EQ(language, "de");
    EXPECT_EQ(terms, (std::vector<std::string>{"GitHub", "PyTorch"}));
    // "fr" isn't among the engine's languages and arrives as a null pointer. The terms of the run
    // before must be gone as well.
    ASSERT_TRUE(run_engine(*engine, audio.data(), audio.size(), {"fr", ""}).ok());
    EXPECT_EQ(language, "(none)");
    EXPECT_TRUE(terms.empty());
}

TEST_F(EngineTest, PoisonedSessionRefusesEveryLaterRun) {
    auto engine = make_engine();
    answer("fine");
    EXPECT_EQ(run_engine(*engine, audio.data(), audio.size(), {}).value(), "fine");
    // An engine failure does not poison.
    answer("", SORNAK_STATUS_BACKEND_ERROR);
    EXPECT_FALSE(run_engine(*engine, audio.data(), audio.size(), {}).ok());
    answer("fine");
    EXPECT_TRUE(run_engine(*engine, audio.data(), audio.size(), {}).ok());

    // The guard is destroyed while the exception unwinds, and that is what poisons the session. A
    // guard released in the normal way, as after the failed run above, does not.
    try {
        EngineSession::Guard guard(engine->session);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error &) {
    }
    // Asked twice, because a refusal must not clear the poison.
    for (int i = 0; i < 2; ++i) {
        const auto r = run_engine(*engine, audio.data(), audio.size(), {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "engine session poisoned");
    }
    // A fresh engine is usable.
    EXPECT_TRUE(run_engine(*make_engine(), audio.data(), audio.size(), {}).ok());
}

// Counts how many runs are inside the model at once and keeps the peak; the session's lock has to
// hold it at one.
TEST_F(EngineTest, OverlappingCallersWaitForEachOther) {
    std::atomic<int> inside{0}, most{0};
    script().run = [&](sornak_session * s, const float *, int n, const sornak_run_params *) {
        most = std::max(most.load(), ++inside);
        // Keeps a run going long enough for the other thread to arrive; with an instant run the
        // two might never meet, lock or no lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --inside;
        // The sample count in the text shows that each caller gets the answer to its own audio,
        // 1600 or 800 samples.
        fill_result(s, "text " + std::to_string(n));
        return SORNAK_STATUS_OK;
    };
    auto engine = make_engine();
    std::vector<float> other(800, 0.01f);
    std::string first, second;
    // The engine is captured by value, so each thread owns a reference; the audio and the result
    // strings are captured by reference and must stay until the joins.
    std::thread a([&, engine] { first = run_engine(*engine, audio.data(), audio.size(), {}).value(); });
    std::thread b([&, engine] { second = run_engine(*engine, other.data(), other.size(), {}).value(); });
    // A caller's reference keeps the engine alive after the slot lets it go.
    engine.reset();
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(first, "text 1600");
    EXPECT_EQ(second, "text 800");
    // Both threads have dropped their references by now, so the engine is freed, once, and the
    // session goes before the model it was made from.
    EXPECT_EQ(sornak_bind::test::releases(), (std::vector<std::string>{"session_free", "model_free"}));
}

// A real parakeet model whose head spells "hello world".
TEST(EngineParakeetTest, RealModelGivesItsText) {
    TempDir dir;
    const std::filesystem::path path = sornak_bind::test::write_spelling_parakeet(dir.path());
    auto model = sornak_bind::Model::load(path, {.backend = sornak_bind::Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    auto session = sornak_bind::Session::create(*model);
    ASSERT_TRUE(session.ok()) << session.error().display();
    Engine engine({}, path, model->backend_name(), std::move(session).value());
    const std::vector<float> audio = sornak::test::random_values(16000, 3, 0.01f);
    // Two runs on one session: the first must leave nothing behind that changes the second.
    for (int i = 0; i < 2; ++i) {
        const auto text = run_engine(engine, audio.data(), audio.size(), {"en", "hello, world"});
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), "hello world");
    }
    std::vector<float> refused = audio;
    // One NaN among 16000 samples is enough for the engine to refuse the whole run.
    refused[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run_engine(engine, refused.data(), refused.size(), {}).error(),
              "transcribe failed: invalid argument: run: invalid argument (status 1)");
}

}  // namespace
}  // namespace quorvel
