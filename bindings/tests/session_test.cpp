// Sessions and runs through the bindings against the real engine, with the scripted test
// architecture standing in for a family: what the bindings pass, what they copy back, every
// failure path of a run and the order in which handles are freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/session.h"
#include "sornak_bind/model.h"
#include "support/numpy_ref.h"
#include "support/tracked_arch.h"

namespace sornak_bind {
namespace {

using namespace std::string_literals;
using sornak::test::fill_result;
using sornak::test::script;
using sornak::test::TempDir;
using test::TrackedArch;

// Gives each test a scripted architecture, a directory for its model file and a short audio
// buffer. Test bodies script the engine's run hook, then call through the bindings. The models and
// sessions they hold are locals, so these are freed before the members here are destroyed.
class SessionTest : public ::testing::Test {
  protected:
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
    // with its message through EXPECT_TRUE.
    Model load() {
        auto model = Model::load(arch.write_model(dir.path()), {.backend = Backend::Cpu});
        EXPECT_TRUE(model.ok()) << model.error().display();
        return std::move(model).value();
    }
    Session session(const Model & model) {
        auto s = Session::create(model);
        EXPECT_TRUE(s.ok()) << s.error().display();
        return std::move(s).value();
    }

    TrackedArch arch;
    TempDir dir;
    // Not empty and all finite, so it passes the engine's input checks that EngineRefusals
    // triggers; at 16000 Hz it lasts 0.1 seconds.
    std::vector<float> audio = std::vector<float>(1600, 0.01f);
};

TEST_F(SessionTest, RunCopiesTheWholeResult) {
    script().run = [](sornak_session * s, const float *, int, const sornak_run_params *) {
        s->clear_result();
        s->text = "Hello world.";
        s->raw_text = "hello world";
        s->language = "en";
        s->timestamp_kind = SORNAK_TIMESTAMPS_WORD;
        // The fields after the times are first word, word count, first token, token count and
        // speaker: words 0 and 1, tokens 0 to 2, speaker 1.
        s->segments.push_back({"Hello world.", 0, 900, 0, 2, 0, 3, 1});
        // The last three numbers are segment, first token and token count. "Hello" takes tokens 0
        // and 1, and "world." starts at token 2 with one token.
        s->words.push_back({"Hello", 0, 400, 0, 0, 2});
        s->words.push_back({"world.", 450, 900, 0, 2, 1});
        // Order is id, text, confidence, start, end, segment, word. The last number links each
        // token back to its word, so it must agree with the token ranges given in the words above.
        s->tokens.push_back({7, "▁Hel", 0.5f, 0, 200, 0, 0});
        s->tokens.push_back({8, "lo", 0.75f, 200, 400, 0, 0});
        s->tokens.push_back({9, "▁world.", 1.0f, 450, 900, 0, 1});
        // The score is NaN, to see that the bindings hand it on unchanged instead of replacing it
        // or failing.
        s->speaker_segments.push_back({0, 900, 1, std::numeric_limits<float>::quiet_NaN()});
        // The engine counts in microseconds and the bindings report milliseconds: 1500 becomes
        // 1.5, 2500 becomes 2.5 and 500 becomes 0.5.
        s->frontend_us = 1500;
        s->encode_us = 2500;
        s->decode_us = 500;
        s->has_result = 1;
        return SORNAK_STATUS_OK;
    };
    Model model = load();
    Session s = session(model);
    auto t = s.run(audio);
    ASSERT_TRUE(t.ok()) << t.error().display();
    // A later run must not change the copy.
    script().run = [](sornak_session * session, const float *, int, const sornak_run_params *) {
        fill_result(session, "other");
        return SORNAK_STATUS_OK;
    };
    ASSERT_TRUE(s.run(audio).ok());

    // All checks from here on read the first result after the session has been refilled, so a
    // string or list still pointing into the session would show "other".
    EXPECT_EQ(t->text, "Hello world.");
    EXPECT_EQ(t->raw_text, "hello world");
    EXPECT_EQ(t->language, "en");
    EXPECT_EQ(t->timestamps, SORNAK_TIMESTAMPS_WORD);
    ASSERT_EQ(t->segments.size(), 1u);
    const Segment & seg = t->segments[0];
    EXPECT_EQ(std::tie(seg.text, seg.t0_ms, seg.t1_ms, seg.first_word, seg.n_words, seg.first_token, seg.n_tokens,
                       seg.speaker),
              std::make_tuple("Hello world."s, int64_t{0}, int64_t{900}, 0, 2, 0, 3, 1));
    ASSERT_EQ(t->words.size(), 2u);
    // The second word is the telling one, since its first token is 2 and its start is 450, where
    // the first word has zeros that a forgotten field would also give.
    const Word & w = t->words[1];
    EXPECT_EQ(std::tie(w.text, w.t0_ms, w.t1_ms, w.segment, w.first_token, w.n_tokens),
              std::make_tuple("world."s, int64_t{450}, int64_t{900}, 0, 2, 1));
    ASSERT_EQ(t->tokens.size(), 3u);
    const Token & tok = t->tokens[1];
    EXPECT_EQ(std::tie(tok.text, tok.id, tok.confidence, tok.t0_ms, tok.t1_ms, tok.segment, tok.word),
              std::make_tuple("lo"s, 8, 0.75f, int64_t{200}, int64_t{400}, 0, 0));
    EXPECT_EQ(t->tokens[2].word, 1);
    ASSERT_EQ(t->speaker_segments.size(), 1u);
    EXPECT_EQ(t->speaker_segments[0].speaker, 1);
    EXPECT_EQ(t->speaker_segments[0].t1_ms, 900);
    // NaN compares unequal to everything, itself included, so an equality check could not pass
    // here.
    EXPECT_TRUE(std::isnan(t->speaker_segments[0].score));
    EXPECT_FLOAT_EQ(t->timings.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(t->timings.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(t->timings.decode_ms, 0.5f);
}

TEST_F(SessionTest, OddReportsReadAsNothing) {
    script().run = [](sornak_session * s, const float *, int, const sornak_run_params *) {
        // The byte 0xFF cannot occur in UTF-8. The bindings still return a string and put U+FFFD
        // in its place, so the run succeeds.
        fill_result(s, "x\xff");
        // An empty language is turned into no value, so callers need not tell an empty string from
        // a missing one.
        s->language.clear();
        // A timestamp kind the bindings do not know is read as none rather than as an error.
        s->timestamp_kind = 7;
        return SORNAK_STATUS_OK;
    };
    Model model = load();
    Session s = session(model);
    const auto t = s.run(audio);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->text, "x\uFFFD");
    EXPECT_FALSE(t->language.has_value());
    EXPECT_EQ(t->timestamps, SORNAK_TIMESTAMPS_NONE);
}

TEST_F(SessionTest, WhatARunPasses) {
    sornak_run_params seen{};
    std::vector<std::string> terms;
    // The dashes differ from "(null)" and from any value passed below, so a hook that was not
    // reached cannot look like one that was.
    std::string language = "-", prompt = "-";
    const float * samples = nullptr;
    int n_samples = 0;
    script().run = [&](sornak_session * s, const float * pcm, int n, const sornak_run_params * p) {
        // This copies the struct but not what its pointers refer to. The strings are therefore
        // copied out inside the hook, and after the run the pointers in seen are only compared
        // with null.
        seen = *p;
        samples = pcm;
        n_samples = n;
        terms.clear();
        for (int i = 0; i < p->n_vocabulary; ++i) terms.push_back(p->vocabulary[i]);
        language = p->language ? p->language : "(null)";
        prompt = p->prompt ? p->prompt : "(null)";
        fill_result(s, "ok");
        return SORNAK_STATUS_OK;
    };
    Model model = load();
    Session s = session(model);

    // With no options given, unset strings must arrive as null pointers, not as empty strings, and
    // the vocabulary as a null pointer together with a count of 0.
    ASSERT_TRUE(s.run(audio).ok());
    EXPECT_EQ(seen.task, SORNAK_TASK_TRANSCRIBE);
    EXPECT_EQ(seen.timestamps, SORNAK_TIMESTAMPS_AUTO);
    EXPECT_EQ(std::tie(seen.pnc, seen.itn, seen.diarize), std::make_tuple(0, 0, 0));
    EXPECT_EQ(seen.arch_int_option, -1);
    EXPECT_FALSE(seen.keep_special_tokens);
    EXPECT_EQ(seen.ext, nullptr);
    EXPECT_EQ(seen.language, nullptr);
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.transcript_prefix, nullptr);
    EXPECT_EQ(n_samples, static_cast<int>(audio.size()));

    // The second run checks that given strings arrive with their content and that the vocabulary
    // keeps its order and count.
    RunOptions options{.language = "en", .prompt = "context", .vocabulary = {"GitHub", "PyTorch"}};
    ASSERT_TRUE(s.run(audio, options).ok());
    EXPECT_EQ(language, "en");
    EXPECT_EQ(prompt, "context");
    EXPECT_EQ(terms, (std::vector<std::string>{"GitHub", "PyTorch"}));
    EXPECT_EQ(seen.n_vocabulary, 2);
}

TEST_F(SessionTest, NulInsideAnOptionFailsBeforeTheEngine) {
    // Counts how often the hook is reached; it has to stay at 0 over all the cases together.
    int runs = 0;
    script().run = [&](sornak_session * s, const float *, int, const sornak_run_params *) {
        ++runs;
        fill_result(s, "ok");
        return SORNAK_STATUS_OK;
    };
    Model model = load();
    Session s = session(model);
    // The position counts within the string that holds the NUL: in "bro\0ken" it is 3, even though
    // that is the second term of the list. A NUL may come first, giving 0, or last, as in "ab\0"
    // with 2. In the final case the language is converted before the vocabulary, so the answer is
    // 1 and not 0.
    const struct {
        RunOptions options;
        size_t position;
    } cases[] = {
        {{.vocabulary = {"fine", "bro\0ken"s}}, 3},
        {{.language = "e\0n"s}, 1},
        {{.target_language = "\0"s}, 0},
        {{.prompt = "ab\0"s}, 2},
        {{.transcript_prefix = "abcd\0"s}, 4},
        // The first string in conversion order decides.
        {{.language = "x\0"s, .vocabulary = {"\0"s}}, 1},
    };
    for (const auto & c : cases) {
        const auto r = s.run(audio, c.options);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::InteriorNul);
        EXPECT_EQ(r.error().nul_position, c.position);
    }
    EXPECT_EQ(runs, 0);
}

// Failures that the real engine produces from real calls.
TEST_F(SessionTest, EngineRefusals) {
    Model model = load();
    // A negative thread count is refused when the session is created.
    const auto bad_session = Session::create(model, {.n_threads = -1});
    ASSERT_FALSE(bad_session.ok());
    EXPECT_EQ(bad_session.error().display(), "invalid argument: session init: invalid argument (status 1)");

    Session s = session(model);
    // A copy, so the fixture's own audio stays usable; one NaN among 1600 samples is enough for a
    // refusal.
    std::vector<float> refused = audio;
    refused[100] = std::numeric_limits<float>::quiet_NaN();
    // The spans do not own their samples, so the refused vector has to stay alive and unchanged
    // while the cases run. An empty span gets the same status as a NaN sample.
    const struct {
        std::span<const float> samples;
        std::string display;
    } cases[] = {
        {refused, "invalid argument: run: invalid argument (status 1)"},
        {std::span<const float>(), "invalid argument: run: invalid argument (status 1)"},
    };
    for (const auto & c : cases) {
        const auto r = s.run(c.samples);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().display(), c.display);
        // A refused request produced no output, so there is no partial result to carry.
        EXPECT_FALSE(r.error().partial.has_value());
    }
}

TEST_F(SessionTest, AbortTruncationAndRepetitionCarryThePartialText) {
    Model model = load();
    Session s = session(model);
    const struct {
        sornak_status status;
        ErrorKind kind;
        std::string display;
    } cases[] = {
        {SORNAK_STATUS_ABORTED, ErrorKind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
        {SORNAK_STATUS_OUTPUT_TRUNCATED, ErrorKind::Truncated,
         "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
         "before end-of-stream (status 18)"},
        {SORNAK_STATUS_OUTPUT_REPETITION, ErrorKind::Repetition,
         "output began repeating before end-of-stream: run: output repetition: decode stopped when the output "
         "began repeating itself (status 19)"},
    };
    for (const auto & c : cases) {
        // The hook holds a reference to the current case, so it is replaced on each pass and once
        // more after the loop, before the next run.
        script().run = [&](sornak_session * session, const float *, int, const sornak_run_params *) {
            fill_result(session, "so far");
            // Truncation and repetition are returned directly. Only the abort case asks the
            // session's callback, which shows that a callback set through raw() is the one the
            // engine session consults.
            if (c.status != SORNAK_STATUS_ABORTED) return c.status;
            // A real abort: the session's callback asks to stop between blocks of work.
            return session->abort_requested() ? SORNAK_STATUS_ABORTED : SORNAK_STATUS_OK;
        };
        s.raw()->abort_callback = [](void *) { return 1; };
        const auto r = s.run(audio);
        // Removed after every run so that no later run sees a stop request.
        s.raw()->abort_callback = nullptr;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().display(), c.display);
        ASSERT_TRUE(r.error().partial.has_value());
        EXPECT_EQ(r.error().partial->text, "so far");
    }
    // Other failures carry nothing.
    script().run = [](sornak_session * session, const float *, int, const sornak_run_params *) {
        // The session does hold text here, so the missing partial result follows from the status
        // and not from an empty session.
        fill_result(session, "lost");
        return SORNAK_STATUS_SAMPLE_RATE_MISMATCH;
    };
    const auto r = s.run(audio);
    // Status 9 is grouped under invalid argument, like status 1; the engine's own text after
    // "run:" keeps them apart.
    EXPECT_EQ(r.error().display(), "invalid argument: run: sample rate mismatch (status 9)");
    EXPECT_FALSE(r.error().partial.has_value());
}

TEST_F(SessionTest, SessionIsFreedBeforeItsModel) {
    {
        // Locals are destroyed in reverse order, so the session goes first here by the language's
        // own rules. The next block takes the model handle away early, so that order alone no
        // longer decides.
        Model model = load();
        Session s = session(model);
    }
    EXPECT_EQ(test::releases(), (std::vector<std::string>{"session_free", "model_free"}));

    // The last reference goes with the session, released on a worker thread.
    std::optional<Session> s;
    {
        Model model = load();
        // The session moves out of the block while the model handle ends with it, leaving the
        // session as the only holder of the model.
        s = session(model);
    }
    // The list keeps growing through the test, so 2 means that only the first block's pair has
    // been freed.
    EXPECT_EQ(test::releases().size(), 2u);  // still alive through the session
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        // Dropping the session frees it and then its model on this thread; join then makes the
        // worker id visible to the test's thread.
        s.reset();
    }).join();
    EXPECT_EQ(test::releases(), (std::vector<std::string>{"session_free", "model_free", "session_free", "model_free"}));
    EXPECT_EQ(arch.model_freed_on, worker);

    // Moving a session over another frees the old one before its model.
    script().calls.clear();
    {
        Model first = load();
        Model second = load();
        Session a = session(first);
        Session b = session(second);
        first = second;  // `a` now holds the only reference to its model
        // The move assignment has to free the old session before letting go of its model. The
        // session taken from b and the second model live on, so exactly one pair is recorded.
        a = std::move(b);
        // Checked inside the block, because its end frees the second session and model and adds
        // two more entries.
        EXPECT_EQ(test::releases(), (std::vector<std::string>{"session_free", "model_free"}));
    }
}

// Runs on two sessions of one model never overlap inside the engine.
TEST_F(SessionTest, RunsOfOneModelAreSerialised) {
    // inside is the number of runs in the hook at this moment and most is the highest number seen.
    std::atomic<int> inside{0}, most{0};
    script().run = [&](sornak_session * s, const float *, int, const sornak_run_params *) {
        most = std::max(most.load(), ++inside);
        // Holds each run open for 20 ms so that the other thread has ample time to enter if
        // nothing keeps it out; most would then reach 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        fill_result(s, "ok");
        return SORNAK_STATUS_OK;
    };
    Model model = load();
    // Two separate sessions are used because the limit belongs to the shared model, not to one
    // session.
    Session a = session(model), b = session(model);
    std::thread ta([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.run(audio).ok());
    });
    std::thread tb([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.run(audio).ok());
    });
    // Both threads use these locals by reference, so they must finish before most is read and
    // before the test returns.
    ta.join();
    tb.join();
    // Exactly 1 also shows that the hook ran at all, since the count starts at 0.
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace sornak_bind
