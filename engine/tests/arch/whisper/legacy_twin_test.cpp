// A legacy .bin file and the GGUF file converted from it, met as a user meets them: each loads
// through the public call, answers the same roles, capabilities, languages and variant, opens a
// session and transcribes the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "sornak.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"
#include "support/whisper_session.h"
#include "support/whisper_twin.h"

namespace sornak::whisper {
namespace {

// Each case builds one small synthetic whisper model, writes it to disk in both formats, loads the
// two files and compares the models and what they answer. The path through the public calls is the
// same for both: serve takes a loaded model, reads its capabilities, opens a session, runs a tone
// and returns the answers in a Served. Its strings are copies, so the two results can still be
// compared after their sessions are gone.
struct Served {
    sornak_status caps_status = SORNAK_STATUS_OK;
    sornak_capabilities caps{};
    std::vector<std::string> languages;
    std::string text;
};

// Checks inside are EXPECTs, because gtest's ASSERT macros cannot leave a function that returns a
// value. When no session opens, the text stays empty and the caller's comparison with "hello
// world" fails too.
Served serve(sornak_model * model) {
    Served out;
    out.caps.struct_size = sizeof out.caps;
    out.caps_status = sornak_model_get_capabilities(model, &out.caps);
    // Copied into owned strings so that the lists compare by content; comparing the char pointers
    // of two models would say nothing about the codes.
    for (int32_t i = 0; i < out.caps.n_languages; ++i) out.languages.emplace_back(out.caps.languages[i]);
    sornak_session * raw = nullptr;
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.n_threads = 2;
    EXPECT_EQ(sornak_session_init(model, &params, &raw), SORNAK_STATUS_OK);
    const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
    if (!session) return out;
    const test::WhisperRunSetup run({});
    const std::vector<float> audio = test::tone(16000);
    EXPECT_EQ(sornak_run(session.get(), audio.data(), static_cast<int>(audio.size()), &run.params), SORNAK_STATUS_OK);
    out.text = sornak_full_text(session.get());
    return out;
}

TEST(WhisperLegacyTwin, LegacyFileServesWhatItsGgufTwinServes) {
    struct Case {
        bool multilingual;
        size_t n_languages;
        bool lang_detect;
    };
    for (const Case c : {Case{false, 1, false}, Case{true, 99, true}}) {
        SCOPED_TRACE(c.multilingual ? "multilingual" : "English-only");
        test::WhisperTwin twin(c.multilingual);
        // Token ids are asked of the twin for each case instead of being fixed here, and the
        // forced chain has to be set before either file is written so that both carry it.
        const test::LegacyWhisperIds id = twin.ids();
        // After the prompt: "hello", " world", end of text.
        twin.fixture.force_successors({{id.no_timestamps, 3}, {3, 4}, {4, id.end_of_text}});
        const test::TempDir dir;
        const std::string bin = dir.file("model.bin"), gguf = dir.file("model.gguf");
        twin.write_legacy(bin);
        twin.write_gguf(gguf);
        const auto legacy = test::load_path<sornak_model>(bin);
        const auto converted = test::load_path<sornak_model>(gguf);
        // The models are dereferenced below, so a failed load has to end the test here, with its
        // log.
        ASSERT_EQ(legacy.status, SORNAK_STATUS_OK) << testing::PrintToString(legacy.log);
        ASSERT_EQ(converted.status, SORNAK_STATUS_OK) << testing::PrintToString(converted.log);

        EXPECT_EQ(legacy.model->roles, converted.model->roles);
        // Equality alone would pass if both loads were wrong in the same way, so one side is also
        // held to a fixed value, as with the language count and the text below.
        EXPECT_EQ(legacy.model->roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
        EXPECT_EQ(legacy.model->variant, converted.model->variant);
        const Served a = serve(legacy.model.get()), b = serve(converted.model.get());
        EXPECT_EQ(a.caps_status, SORNAK_STATUS_OK);
        EXPECT_EQ(b.caps_status, SORNAK_STATUS_OK);
        EXPECT_EQ(a.caps.sample_rate, b.caps.sample_rate);
        EXPECT_EQ(a.caps.timestamps, b.caps.timestamps);
        EXPECT_EQ(a.caps.lang_detect, c.lang_detect);
        EXPECT_EQ(b.caps.lang_detect, c.lang_detect);
        EXPECT_EQ(a.caps.translate, b.caps.translate);
        EXPECT_EQ(a.caps.streaming, b.caps.streaming);
        EXPECT_EQ(a.caps.realtime, b.caps.realtime);
        EXPECT_EQ(a.caps.max_audio_ms, b.caps.max_audio_ms);
        EXPECT_EQ(a.caps.n_target_languages, b.caps.n_target_languages);
        EXPECT_EQ(a.languages.size(), c.n_languages);
        EXPECT_EQ(a.languages, b.languages);
        EXPECT_EQ(a.text, "hello world");
        EXPECT_EQ(a.text, b.text);
    }
}

}  // namespace
}  // namespace sornak::whisper
