/*
 * Checks the rules of the bare model and session objects, with no model file or weights behind
 * them. The model cases fill an object through its setters or fields, then read the answer back
 * from its capability struct or through the C functions. The session cases set result fields, a
 * run graph or a callback by hand, call one method and look at what changed. The segment case
 * feeds a table of probabilities to a free function. No state passes from one test to the next, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/session.h"

namespace sornak {
namespace {

TEST(ModelBaseTest, SupportsPair) {
    struct Case {
        std::vector<std::string> pairs;
        const char * source;
        const char * target;
        bool supported;
    };
    // An empty pair list refuses nothing, not even an empty source with a null target. Once a pair
    // is listed, a null or empty side is refused. "en>" with "de" and "e" with "n>de" both give
    // "en>de" when simply joined, so they catch a comparison that forgets where the separator
    // belongs.
    const std::vector<Case> cases = {
        {{"en>de", "de>en"}, "en", "de", true},
        {{"en>fr"}, "en", "de", false},
        {{}, "en", "de", true},
        {{}, "", nullptr, true},
        {{"en>de"}, "", "de", false},
        {{"en>de"}, "en", nullptr, false},
        {{"en>de"}, nullptr, "de", false},
        {{"en>de"}, "en>", "de", false},  // no partial matches across the separator
        {{"en>de"}, "e", "n>de", false},
        {{"en>deu"}, "en", "de", false},
        {{"EN>de"}, "en", "de", false},  // byte for byte
    };
    for (const Case & c : cases) {
        sornak_model m;
        m.set_translation_pairs(c.pairs);
        EXPECT_EQ(m.supports_pair(c.source, c.target), c.supported)
            << (c.source ? c.source : "(null)") << ">" << (c.target ? c.target : "(null)") << " with " << c.pairs.size()
            << " pairs";
    }
}

TEST(ModelBaseTest, LanguageListsDriveTheCapabilityImage) {
    sornak_model m;
    EXPECT_EQ(m.caps.struct_size, sizeof(sornak_capabilities));
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);

    m.set_languages({"en", "de", "fr"});
    ASSERT_EQ(m.caps.n_languages, 3);
    ASSERT_NE(m.caps.languages, nullptr);
    EXPECT_STREQ(m.caps.languages[0], "en");
    EXPECT_STREQ(m.caps.languages[2], "fr");
    // The pointers are compared, not the text: the capability struct points into the strings held
    // by the model. Changing that vector other than through the setter can leave these pointers
    // dangling.
    EXPECT_EQ(m.caps.languages[1], m.languages[1].c_str());

    m.set_target_languages({"es"});
    ASSERT_EQ(m.caps.n_target_languages, 1);
    EXPECT_STREQ(m.caps.target_languages[0], "es");

    // Emptying a list must also reset the pointer to null, since the old array may be gone.
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
    m.set_target_languages({});
    EXPECT_EQ(m.caps.n_target_languages, 0);
    EXPECT_EQ(m.caps.target_languages, nullptr);
}

TEST(SpeakerSegmentsTest, ActiveRunsBecomeSegments) {
    struct Expected {
        int64_t t0, t1;
        int32_t speaker;
    };
    struct Case {
        const char * what;
        std::vector<float> probs;
        int n_frames, n_speakers;
        double frame_ms;
        std::vector<Expected> segments;
    };
    const float nan = std::nanf("");
    // A segment runs from its first active frame to one past its last: frames 1 and 2 at 80 ms
    // give 80 to 240. Speakers are numbered from 1. With two speakers, index 1 of the
    // probabilities is frame 0 of speaker 2, hence 0 to 40 at 40 ms.
    const std::vector<Case> cases = {
        {"one run", {0.4f, 0.6f, 0.6f, 0.2f}, 4, 1, 80.0, {{80, 240, 1}}},
        {"exactly 0.5 is inactive", {0.5f, 0.51f, 0.5f}, 3, 1, 80.0, {{80, 160, 1}}},
        {"run reaching the end", {0.1f, 0.9f, 0.9f}, 3, 1, 80.0, {{80, 240, 1}}},
        {"two runs", {0.9f, 0.1f, 0.9f}, 3, 1, 10.0, {{0, 10, 1}, {20, 30, 1}}},
        {"NaN is inactive", {0.9f, nan, 0.9f}, 3, 1, 10.0, {{0, 10, 1}, {20, 30, 1}}},
        // Frame-major: frame 0 = {s1, s2}, frame 1 = {s1, s2}.
        {"speakers overlap, speaker 1 first", {0.9f, 0.9f, 0.9f, 0.9f}, 2, 2, 40.0, {{0, 80, 1}, {0, 80, 2}}},
        {"speaker 2 only", {0.1f, 0.7f, 0.1f, 0.1f}, 2, 2, 40.0, {{0, 40, 2}}},
        // Half away from zero: 1 * 2.5 = 2.5 -> 3, 3 * 2.5 = 7.5 -> 8.
        {"rounding", {0.0f, 0.9f, 0.9f, 0.0f}, 4, 1, 2.5, {{3, 8, 1}}},
        {"no frames", {}, 0, 1, 80.0, {}},
        {"negative frame count", {0.9f}, -1, 1, 80.0, {}},
    };
    for (const Case & c : cases) {
        std::vector<SpeakerSegmentEntry> out = {{1, 2, 7, 0.25f}};  // entries already there stay first
        activity_to_speaker_segments(c.probs.data(), c.n_frames, c.n_speakers, &out, c.frame_ms);
        // Stops this test on a wrong count, because the loop below would otherwise index past the
        // end. The extra one is the entry put in beforehand.
        ASSERT_EQ(out.size(), c.segments.size() + 1) << c.what;
        EXPECT_EQ(out[0].speaker, 7) << c.what;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(out[i + 1].t0_ms, c.segments[i].t0) << c.what << " #" << i;
            EXPECT_EQ(out[i + 1].t1_ms, c.segments[i].t1) << c.what << " #" << i;
            EXPECT_EQ(out[i + 1].speaker, c.segments[i].speaker) << c.what << " #" << i;
            // These segments carry no score, marked by NaN; it needs isnan because NaN compares
            // unequal even to itself.
            EXPECT_TRUE(std::isnan(out[i + 1].score)) << c.what << " #" << i;
        }
    }
}

// Counts calls of the end_run hook, so a test can see that the base class's finish_run reaches an
// override.
class CountingSession : public sornak_session {
  public:
    void end_run() override { ++end_runs; }
    int end_runs = 0;
};

TEST(SessionBaseTest, ClearResultKeepsBatchResultsFlagsAndCore) {
    CountingSession s;
    s.tokens.push_back({5, "a", 0.5f, 0, 10, 0, 0});
    s.words.push_back({"a", 0, 10, 0, 0, 1});
    s.segments.push_back({"a", 0, 10, 0, 1, 0, 1, 0});
    s.speaker_segments.push_back({0, 10, 1, 0.5f});
    s.text = "a";
    s.raw_text = "a";
    s.language = "en";
    s.timestamp_kind = SORNAK_TIMESTAMPS_TOKEN;
    s.has_result = 1;
    s.truncated = 1;
    s.repetition = 1;
    s.stream_open = 1;
    s.stream.revision = 3;
    s.stream.received_us = 100;
    s.stream.agreement_depth = 2;
    s.batch_results.emplace_back();
    s.encode_us = 42;

    // Clears the result and the stream counters only. The truncated and repetition flags, the open
    // stream, the batch results and the encode time survive, so code that needs those reset must
    // do it separately.
    s.clear_result();
    EXPECT_TRUE(s.tokens.empty() && s.words.empty() && s.segments.empty() && s.speaker_segments.empty());
    EXPECT_TRUE(s.text.empty() && s.raw_text.empty() && s.language.empty());
    EXPECT_EQ(s.timestamp_kind, 0);
    EXPECT_EQ(s.has_result, 0);
    EXPECT_EQ(s.stream.revision, 0);
    EXPECT_EQ(s.stream.received_us, 0);
    EXPECT_EQ(s.stream.agreement_depth, 0);
    EXPECT_EQ(s.batch_results.size(), 1u);
    EXPECT_EQ(s.truncated, 1);
    EXPECT_EQ(s.repetition, 1);
    EXPECT_EQ(s.stream_open, 1);
    EXPECT_EQ(s.encode_us, 42);
}

TEST(SessionBaseTest, FinishRunFreesTheRunGraphThenCallsEndRun) {
    CountingSession s;
    // A small context for tensor metadata only: the null buffer lets ggml allocate the memory
    // itself, and the last flag keeps tensor data out of it.
    s.run_ctx = ggml_init({1024, nullptr, true});
    ASSERT_NE(s.run_ctx, nullptr);
    s.finish_run();
    // The pointer must be null after the free, or the session's destructor would free the same
    // context again.
    EXPECT_EQ(s.run_ctx, nullptr);
    EXPECT_EQ(s.run_sched, nullptr);
    EXPECT_EQ(s.end_runs, 1);
    // A run graph left behind is freed with the session (the sanitizer build checks the leak).
    s.run_ctx = ggml_init({1024, nullptr, true});
}

TEST(SessionBaseTest, AbortCallbackSetsTheAbortedFlag) {
    sornak_vad_session s;
    EXPECT_FALSE(s.abort_requested());
    int calls = 0;
    s.abort_user_data = &calls;
    // Returns 0 on the first call and 1 from the second on. A lambda without captures converts to
    // a plain function pointer, so the count travels through the user data.
    s.abort_callback = [](void * user) { return ++*static_cast<int *>(user) >= 2 ? 1 : 0; };
    EXPECT_FALSE(s.abort_requested());
    EXPECT_EQ(s.aborted, 0);
    EXPECT_TRUE(s.abort_requested());
    EXPECT_EQ(s.aborted, 1);
    // Two calls for three queries: the one before the callback was set could not count, and each
    // later one asked exactly once.
    EXPECT_EQ(calls, 2);
}

// Both kind and tag must match, so the last two checks of the test below each change just one of
// them.
bool accepts_only_pkst(const sornak_model *, int kind, uint32_t tag) {
    return kind == SORNAK_EXT_KIND_STREAM && tag == SORNAK_EXT_TAG_PKST;
}

TEST(ModelApiTest, AcceptsExtKindAsksTheDescriptor) {
    sornak_arch_ops without_hook{};
    without_hook.name = "test";
    // Differs from the first descriptor only in the hook. Both are declared before the model that
    // points at them, so they outlive it.
    sornak_arch_ops with_hook = without_hook;
    with_hook.ext_supported = accepts_only_pkst;

    sornak_model m;
    // A null model, a model without a descriptor and a descriptor without the hook each answer no.
    EXPECT_FALSE(sornak_model_accepts_ext_kind(nullptr, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST));
    EXPECT_FALSE(sornak_model_accepts_ext_kind(&m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST));
    m.descriptor = &without_hook;
    EXPECT_FALSE(sornak_model_accepts_ext_kind(&m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST));
    m.descriptor = &with_hook;
    EXPECT_TRUE(sornak_model_accepts_ext_kind(&m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST));
    EXPECT_FALSE(sornak_model_accepts_ext_kind(&m, SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_PKST));
    EXPECT_FALSE(sornak_model_accepts_ext_kind(&m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKBS));
}

TEST(ModelApiTest, BackendNameIsNeverNull) {
    EXPECT_STREQ(sornak_model_backend(nullptr), "");
    // On the heap because sornak_model_free disposes of it below.
    auto * m = new sornak_model;
    EXPECT_STREQ(sornak_model_backend(m), "");
    m->backend_name = "CPU";
    EXPECT_STREQ(sornak_model_backend(m), "CPU");
    sornak_model_free(m);
    sornak_model_free(nullptr);
}

}  // namespace
}  // namespace sornak
