// The bindings over a real parakeet model: a tiny synthetic file with the real keys and tensor
// names, loaded, queried and run by the engine itself.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "model/session.h"
#include "sornak_bind/model.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"
#include "support/spelling_parakeet.h"

namespace sornak_bind {
namespace {

namespace fs = std::filesystem;
using sornak::test::GgufWriter;
using sornak::test::ParakeetFixture;
using sornak::test::TempDir;

// Writes the tiny parakeet fixture declaring `languages`; `edit` may change or drop tensors.
fs::path write_parakeet(const TempDir & dir, const std::vector<std::string> & languages,
                        const ParakeetFixture::TensorEdit & edit = {}) {
    GgufWriter w;
    // The fixture writes its own keys and tensors first, passing each tensor through edit; the
    // language list is added afterwards and is the only key the caller chooses.
    ParakeetFixture().fill(w, edit);
    w.strs("general.languages", languages);
    // The name is fixed, so a second call with the same directory replaces the earlier file. Tests
    // can therefore rebuild the expected path without keeping the returned one.
    const fs::path path = dir.path() / "parakeet.gguf";
    w.write(path.string());
    return path;
}

TEST(ParakeetBindingsTest, LoadReportsWhatTheModelDeclares) {
    TempDir dir;
    auto model = Model::load(write_parakeet(dir, {"en", "de", "fr"}), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_FALSE(model->backend_name().empty());
    const auto caps = model->capabilities();
    ASSERT_TRUE(caps.ok()) << caps.error().display();
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(caps->sample_rate, 16000);
    // Token timestamps are the engine's answer for this family; the test writes only the languages
    // itself.
    EXPECT_EQ(caps->timestamps, SORNAK_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps->translate);
}

TEST(ParakeetBindingsTest, RefusalsFromTheEngine) {
    TempDir dir;
    // A file missing one of its tensors.
    const auto broken = Model::load(
        write_parakeet(dir, {"en"}, [](sornak::test::FixtureTensor & t) { return t.name != "joint.out.weight"; }),
        {.backend = Backend::Cpu});
    // The edit answers false for joint.out.weight alone, which drops that tensor. The file still
    // parses as a container, yet the load ends in the same status 4 as a file that is no container
    // at all.
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ErrorKind::LoadFailed);
    EXPECT_EQ(broken.error().display(),
              "model load failed: load " + (dir.path() / "parakeet.gguf").string() + ": gguf load error (status 4)");

    // Writes a complete file over the broken one; the failed load left nothing behind that stops a
    // new load from the same path.
    auto model = Model::load(write_parakeet(dir, {"en"}), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    // The value is refused when the session is created, not at the first run, and the message
    // names the step as "session init".
    const auto bad_session = Session::create(*model, {.kv_type = 3});
    ASSERT_FALSE(bad_session.ok());
    EXPECT_EQ(bad_session.error().display(), "invalid argument: session init: invalid argument (status 1)");

    auto session = Session::create(*model, {.n_threads = 2});
    ASSERT_TRUE(session.ok()) << session.error().display();
    // One second of audio at the 16000 Hz the model declares, filled with a quiet sine so that
    // every sample starts out finite.
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    // A single infinite sample is enough to have the whole run refused.
    audio[8000] = std::numeric_limits<float>::infinity();
    const auto refused = session->run(audio);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid argument: run: invalid argument (status 1)");
    // A language the model does not list.
    audio[8000] = 0.0f;
    // The infinite sample had to go first, because it would end the run with status 1 and hide the
    // language check. The model lists only "en", so "xx" gives status 10 and an error of the
    // unsupported request kind.
    const auto unsupported = session->run(audio, {.language = "xx"});
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(unsupported.error().display(), "unsupported request: run: unsupported language (status 10)");
}

// One session goes through three runs in order: a full one, an aborted one and another full one.
// The last shows that an abort leaves no state behind that spoils later runs.
TEST(ParakeetBindingsTest, RunCopiesTheResultAndAbortKeepsWhatItHas) {
    TempDir dir;
    auto model = Model::load(test::write_spelling_parakeet(dir.path()), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    auto session = Session::create(*model, {.n_threads = 2});
    ASSERT_TRUE(session.ok()) << session.error().display();
    // The words come from the head written into the model file and not from the sound, so random
    // samples serve as input.
    const std::vector<float> audio = sornak::test::random_values(16000, 7, 0.01f);

    const auto t = session->run(audio);
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(t->text, "hello world");
    // The raw text keeps the language tag that the model emits first; the plain text drops it.
    EXPECT_EQ(t->raw_text, "<en-US> hello world");
    EXPECT_EQ(t->timestamps, SORNAK_TIMESTAMPS_TOKEN);
    // Token pieces show the word-start mark as a space.
    ASSERT_EQ(t->tokens.size(), 3u);
    // Each token covers one 80 ms step. The tag, id 4, is not listed as a token, but it is spelled
    // first, which is why " hel" starts at 80 and not at 0. The word column maps " hel" and "lo"
    // to word 0 and " world" to word 1.
    const struct {
        int32_t id;
        std::string text;
        int64_t t0, t1;
        int32_t word;
    } tokens[] = {{1, " hel", 80, 160, 0}, {2, "lo", 160, 240, 0}, {3, " world", 240, 320, 1}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Token & got = t->tokens[i];
        EXPECT_EQ(std::tie(got.id, got.text, got.t0_ms, got.t1_ms, got.word),
                  std::tie(tokens[i].id, tokens[i].text, tokens[i].t0, tokens[i].t1, tokens[i].word));
    }
    // A word spans its tokens: "hello" starts with token 0 at 80 and ends with token 1 at 240,
    // while "world" is token 2 alone. Word text has no leading space, unlike the token pieces.
    ASSERT_EQ(t->words.size(), 2u);
    EXPECT_EQ(
        std::tie(t->words[0].text, t->words[0].t0_ms, t->words[0].t1_ms, t->words[0].first_token, t->words[0].n_tokens),
        std::make_tuple(std::string("hello"), int64_t{80}, int64_t{240}, 0, 2));
    EXPECT_EQ(
        std::tie(t->words[1].text, t->words[1].t0_ms, t->words[1].t1_ms, t->words[1].first_token, t->words[1].n_tokens),
        std::make_tuple(std::string("world"), int64_t{240}, int64_t{320}, 2, 1));
    // The single segment runs from the first word's start to the last word's end, 80 to 320, and
    // counts 2 words and 3 tokens.
    ASSERT_EQ(t->segments.size(), 1u);
    const Segment & seg = t->segments[0];
    EXPECT_EQ(std::tie(seg.text, seg.t0_ms, seg.t1_ms, seg.n_words, seg.n_tokens),
              std::make_tuple(std::string("hello world"), int64_t{80}, int64_t{320}, 2, 3));
    EXPECT_TRUE(t->speaker_segments.empty());
    // Timings differ from run to run, so only their being above zero can be checked.
    EXPECT_GT(t->timings.load_ms, 0.0f);
    EXPECT_GT(t->timings.encode_ms, 0.0f);

    // The abort callback stops the run before any work: the error carries the (empty) result.
    session->raw()->abort_callback = [](void *) { return 1; };
    const auto aborted = session->run(audio);
    // Cleared before the checks, as an ASSERT that fails leaves the test at once; the run further
    // down would also abort if the callback were still set.
    session->raw()->abort_callback = nullptr;
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(aborted.error().display(), "operation aborted: run: aborted by callback (status 13)");
    // An abort carries a partial result even when nothing was decoded: present but empty, as
    // opposed to the failures that carry none.
    ASSERT_TRUE(aborted.error().partial.has_value());
    EXPECT_EQ(aborted.error().partial->text, "");
    EXPECT_TRUE(aborted.error().partial->tokens.empty());

    // The session is usable again.
    const auto again = session->run(audio);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->text, "hello world");
}

}  // namespace
}  // namespace sornak_bind
