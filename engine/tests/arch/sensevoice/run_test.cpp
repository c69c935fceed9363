// Recognition with sensevoice files through the public calls (designed heads, so the exact text is
// known): the tags, the detected language and the text the run parameters ask for; the input too
// short for one row, audio beyond the trained window (a warning, then a normal result), an abort.
// Then the batched run through the descriptor: each entry equals the utterance's own run (masked
// batches of unequal lengths, unmasked ones of equal lengths), the serial path for unusable
// utterances and for a batched pass that fails, each with its real status, and a batch that
// hands back exactly its own entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "backend/teardown.h"
#include "model/arch_descriptors.h"
#include "support/loaded_model.h"
#include "support/sensevoice_fixture.h"

namespace sornak::sensevoice {
namespace {

using test::SenseVoiceFixture;
using Loaded = test::LoadedModel<SenseVoiceModel>;

// A head that reads nothing and always favours `piece`: every row gives that id.
SenseVoiceFixture forced(const char * piece) {
    SenseVoiceFixture f;
    const int v = SenseVoiceFixture::vocab_size();
    // With a weight matrix of zeros the head's output is its bias alone, whatever the encoder
    // hands it. The size has to be d_model × vocabulary, or the values would not fill the tensor.
    f.designed["ctc.head.weight"] = std::vector<float>(static_cast<size_t>(f.d_model * v), 0.0f);
    std::vector<float> bias(static_cast<size_t>(v), 0.0f);
    // The other biases are 0, so 5 makes this id the arg-max on every row, the prefix rows
    // included.
    bias[static_cast<size_t>(SenseVoiceFixture::id(piece))] = 5.0f;
    f.designed["ctc.head.bias"] = bias;
    return f;
}

// A sharp random head: the arg-max changes from row to row, so the texts differ by utterance.
SenseVoiceFixture sharp() {
    SenseVoiceFixture f;
    const size_t n = static_cast<size_t>(f.d_model * SenseVoiceFixture::vocab_size());
    // Fixed arguments give the same head in every test that uses it, so single and batched runs
    // are comparable. The bias stays as the fixture makes it.
    f.designed["ctc.head.weight"] = test::random_values(n, 9, 4.0f);
    return f;
}

// Member order matters: members are destroyed in reverse, so the session is freed before the model
// it runs on. s() dereferences the cast without a check, which is why each test asserts that
// session is set before using it.
struct Opened {
    Loaded loaded;
    std::unique_ptr<sornak_session, test::SessionFree> session;
    SenseVoiceSession & s() const { return *dynamic_cast<SenseVoiceSession *>(session.get()); }
};

Opened open(const SenseVoiceFixture & f) {
    Opened o;
    o.loaded = test::load_fixture<SenseVoiceModel>(f, "sensevoice.gguf");
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns one. Callers assert on the session instead.
    EXPECT_EQ(o.loaded.status, SORNAK_STATUS_OK);
    o.session = test::small_session(o.loaded.model.get());
    return o;
}

TEST(SenseVoiceRun, ForcedHeadsThroughThePublicRunTable) {
    // text is what the user reads, raw keeps the tags and the leading space, and detected is the
    // language taken from a tag. One forced piece settles all three.
    struct Case {
        const char * what;
        const char * piece;
        const char * language;
        int32_t itn;
        bool keep;
        std::string text, raw, detected;
    };
    // The bytes E2 96 81 are the word-boundary mark of SentencePiece: it becomes a space in the
    // raw text and is trimmed from the final one. A tag is dropped from the text unless it is to
    // be kept. It counts as a detected language when the caller left the language open, with null
    // or "auto"; with "en" asked for, the same tag leaves detected empty.
    const Case cases[] = {
        {"a word", "\xE2\x96\x81hello", nullptr, SORNAK_TOGGLE_DEFAULT, false, "hello", " hello", ""},
        {"a language tag, language automatic", "<|en|>", "auto", SORNAK_TOGGLE_OFF, false, "", "<|en|>", "en"},
        {"a language tag, language asked for", "<|en|>", "en", SORNAK_TOGGLE_ON, false, "", "<|en|>", ""},
        {"a tag kept in the text", "<|ja|>", nullptr, SORNAK_TOGGLE_DEFAULT, true, "<|ja|>", "<|ja|>", "ja"},
    };
    const std::vector<float> pcm = test::tone(8000);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The forced head is part of the file, so each case writes and loads a model of its own.
        const Opened o = open(forced(c.piece));
        ASSERT_NE(o.session, nullptr);
        sornak_run_params params;
        sornak_run_params_init(&params);
        params.language = c.language;
        params.itn = c.itn;
        params.keep_special_tokens = c.keep;
        ASSERT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), &params), SORNAK_STATUS_OK);
        EXPECT_EQ(std::string(sornak_full_text(o.session.get())), c.text);
        EXPECT_EQ(std::string(sornak_raw_text(o.session.get())), c.raw);
        EXPECT_EQ(std::string(sornak_detected_language(o.session.get())), c.detected);
        EXPECT_EQ(sornak_returned_timestamp_kind(o.session.get()), SORNAK_TIMESTAMPS_NONE);
        // Every row gives the same id, and CTC decoding merges a run of equal ids into one token.
        ASSERT_EQ(sornak_n_tokens(o.session.get()), 1);
        ASSERT_EQ(sornak_n_segments(o.session.get()), 1);
        sornak_segment seg;
        sornak_segment_init(&seg);
        ASSERT_EQ(sornak_get_segment(o.session.get(), 0, &seg), SORNAK_STATUS_OK);
        // The one segment reaches to the end of the audio: 8000 samples at 16 per millisecond are
        // 500 ms.
        EXPECT_EQ(seg.t1_ms, 500);
        // The log-probabilities cover the four prefix rows and every feature row.
        std::vector<float> rows;
        // The front end is run once more on the same samples to learn the number of feature rows,
        // so the expected size follows the fixture's settings and is not written out by hand.
        const int t = o.loaded.m().frontend->compute(pcm.data(), pcm.size(), rows);
        EXPECT_EQ(o.s().log_probs.size(), static_cast<size_t>((t + 4) * SenseVoiceFixture::vocab_size()));
    }
}

TEST(SenseVoiceRun, ShortLongAndAbortedRuns) {
    SenseVoiceFixture f = forced("\xE2\x96\x81world");
    // Stacked rows are taken every 6 frames in place of every 2, a third as many. Since attention
    // grows with the square of the rows, it costs about a ninth for the 45 s run.
    f.lfr_n = 6;  // fewer rows for the long audio
    const Opened o = open(f);
    ASSERT_NE(o.session, nullptr);
    {
        // One sample short of the 400-sample window, so not even one frame fits and the run is
        // refused before any graph is built on zero rows.
        const std::vector<float> pcm = test::tone(399);
        test::LogCapture log;
        EXPECT_EQ(sornak_run(o.session.get(), pcm.data(), 399, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(log.lines, std::vector<std::string>{
                                 "3 sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"});
        EXPECT_EQ(sornak_n_segments(o.session.get()), 0);
    }
    // 30 s is exactly max_audio_ms and must pass silently; 45 s is warned about once and still
    // recognised. Both use the session whose previous run was refused, so a refusal must leave it
    // usable.
    for (const int seconds : {30, 45}) {
        SCOPED_TRACE(seconds);
        const std::vector<float> pcm = test::tone(16000 * seconds);
        test::LogCapture log;
        ASSERT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
        EXPECT_EQ(std::string(sornak_full_text(o.session.get())), "world");
        const std::string warning =
            "2 sensevoice run: audio is 45.0 s, beyond the ~30 s window this model was trained on; accuracy may "
            "degrade and memory use grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). See "
            "sornak_capabilities.max_audio_ms.";
        EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), warning), seconds == 45 ? 1 : 0);
    }
    // A non-zero return asks for a stop. The callback stays set on this session, so this part has
    // to come last.
    o.s().abort_callback = [](void *) { return 1; };
    const std::vector<float> pcm = test::tone(8000);
    EXPECT_EQ(arch_ops.run(o.session.get(), pcm.data(), 8000, nullptr), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(o.s().aborted, 1);
}

// A copy of what one run left in the session. The next run overwrites those fields, so the
// expected results have to be taken out before the batch starts.
struct Single {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text, raw;
    std::vector<int32_t> ids;
};

Single single(const Opened & o, const std::vector<float> & pcm) {
    Single out;
    out.status = pcm.empty() ? SORNAK_STATUS_INVALID_ARGUMENT
                             : arch_ops.run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    out.text = o.s().text;
    out.raw = o.s().raw_text;
    // The ids are kept beside the text because different token sequences can read the same once
    // tags are removed.
    for (const TokenEntry & t : o.s().tokens) out.ids.push_back(t.id);
    return out;
}

// null_entries: utterances passed as a null pointer with their count.
sornak_status batch(const Opened & o, const std::vector<std::vector<float>> & pcm,
                    const std::vector<bool> & null_entries = {}) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // null_entries may be shorter than pcm, and utterances past its end count as not null.
        // With {false, false, true} and five utterances, the third is passed as a null pointer
        // with its full count, the fourth and fifth as they are.
        const bool null = i < null_entries.size() && null_entries[i];
        ptrs.push_back(null || pcm[i].empty() ? nullptr : pcm[i].data());
        counts.push_back(static_cast<int>(pcm[i].size()));
    }
    // ptrs holds bare pointers into pcm, so the caller's vectors have to live until this call
    // returns.
    return arch_ops.run_batch(o.session.get(), ptrs.data(), counts.data(), static_cast<int>(pcm.size()), nullptr);
}

void expect_same(const UtteranceResult & got, const Single & want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw);
    std::vector<int32_t> ids;
    for (const TokenEntry & t : got.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, want.ids);
}

TEST(SenseVoiceBatch, EveryEntryEqualsItsOwnRun) {
    const Opened o = open(sharp());
    ASSERT_NE(o.session, nullptr);
    struct Case {
        const char * what;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {"unequal lengths: masked", {12000, 4000, 7200}},
        {"equal lengths: unmasked", {6400, 6400}},
        {"a batch of one", {5000}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> pcm;
        std::vector<Single> want;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The second argument changes with the index (0.03, 0.05, 0.07), so that even two
            // utterances of the same length are different audio.
            pcm.push_back(test::tone(c.lengths[i], 0.03f + 0.02f * static_cast<float>(i)));
            // The single runs use the same session as the batch and come first, which makes the
            // batch prove as well that it does not depend on what an earlier run left there.
            want.push_back(single(o, pcm.back()));
            ASSERT_EQ(want.back().status, SORNAK_STATUS_OK);
        }
        // Entries that differ, so that one cannot pass for another's.
        if (want.size() > 1) {
            EXPECT_NE(want[0].ids, want[1].ids);
        }
        // Entries of an earlier batch are not handed back again.
        o.s().batch_results.assign(2, UtteranceResult{});
        ASSERT_EQ(batch(o, pcm), SORNAK_STATUS_OK);
        ASSERT_EQ(o.s().batch_results.size(), c.lengths.size());
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            SCOPED_TRACE(i);
            expect_same(o.s().batch_results[i], want[i]);
        }
    }
}

TEST(SenseVoiceBatch, UnusableUtterancesAndFailedPassesGoOneByOne) {
    const Opened o = open(sharp());
    ASSERT_NE(o.session, nullptr);
    const std::vector<float> a = test::tone(9000, 0.04f), b = test::tone(5600, 0.07f), tiny = test::tone(100);
    const Single sa = single(o, a), sb = single(o, b);
    {
        SCOPED_TRACE("a null, an empty and a too-short utterance");
        // The third entry is a null pointer with a count of 9000, the fourth is empty and the
        // fifth has 100 samples, less than one window of 400. The call as a whole still succeeds:
        // each bad utterance carries its own status and the two good ones must match their single
        // runs.
        ASSERT_EQ(batch(o, {a, b, a, {}, tiny}, {false, false, true}), SORNAK_STATUS_OK);
        const auto & r = o.s().batch_results;
        ASSERT_EQ(r.size(), 5u);
        expect_same(r[0], sa);
        expect_same(r[1], sb);
        for (size_t i = 2; i < 5; ++i) {
            EXPECT_EQ(r[i].status, SORNAK_STATUS_INVALID_ARGUMENT) << i;
            EXPECT_EQ(r[i].has_result, 0) << i;
        }
    }
    {
        SCOPED_TRACE("the batched pass cannot be allocated, nor then any single one");
        // With a budget of 0 the batched graph fails, and so does each single run tried in its
        // place. Both entries therefore report the real cause, while the batch itself returns OK.
        fail_graph_allocations_after(0);
        const sornak_status st = batch(o, {a, b});
        // Normal allocation is restored before the first ASSERT, because an ASSERT that returned
        // early would leave the failure switched on for the tests that follow. That is why the
        // status is kept in st.
        fail_graph_allocations_after(-1);
        ASSERT_EQ(st, SORNAK_STATUS_OK);
        ASSERT_EQ(o.s().batch_results.size(), 2u);
        for (const UtteranceResult & r : o.s().batch_results) EXPECT_EQ(r.status, SORNAK_STATUS_OUT_OF_MEMORY);
    }
    {
        SCOPED_TRACE("an abort before the first utterance");
        o.s().abort_callback = [](void *) { return 1; };
        // An abort is a result of the whole batch and not of an entry. The two entries of the
        // block before must be gone too, or a caller could take them for this batch's results.
        EXPECT_EQ(batch(o, {a, b}), SORNAK_STATUS_ABORTED);
        EXPECT_TRUE(o.s().batch_results.empty());
        o.s().abort_callback = nullptr;
    }
}

TEST(SenseVoiceBatch, LongUtterancesAreWarnedAboutByIndex) {
    SenseVoiceFixture f = sharp();
    // As in the single-run test, fewer rows keep 45 s affordable; here the padded batch makes the
    // short utterance as long as the long one.
    f.lfr_n = 6;
    const Opened o = open(f);
    ASSERT_NE(o.session, nullptr);
    test::LogCapture log;
    ASSERT_EQ(batch(o, {test::tone(8000), test::tone(16000 * 45)}), SORNAK_STATUS_OK);
    ASSERT_EQ(o.s().batch_results.size(), 2u);
    EXPECT_EQ(o.s().batch_results[1].status, SORNAK_STATUS_OK);
    // The index counts from 0, so the second utterance is 1. The first has just 0.5 s and gets no
    // warning, hence a single line, and the long one is recognised all the same.
    const std::string warning =
        "2 sensevoice run: utterance 1: audio is 45.0 s, beyond the ~30 s window this model was trained on; "
        "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s segments (e.g. with "
        "VAD). See sornak_capabilities.max_audio_ms.";
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), warning), 1);
}

}  // namespace
}  // namespace sornak::sensevoice
