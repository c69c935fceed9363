// moss runs through sornak_run on designed models whose decoder answers each token of a cycle with
// the next one, so the exact answer is known: transcripts marked with speaker tags and time
// markers read back as turns, segments and speaker segments through the public getters; every way
// a decode ends (end token, budget, repetition, abort); the context refusal at its limit; the
// chunked prefill against the one-graph prefill; the vocabulary in the prompt's instruction; the
// profile report and the dumps. The prompt's audio span as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "graph/graph_fixture.h"
#include "support/files.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moss_fixture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::moss {
namespace {

using test::MossFixture;
using test::tone;

// Pieces are looked up by their vocabulary spelling, in which "Ġ" stands for a leading space:
// "ĠHello" decodes to " Hello".
int32_t id(const std::string & piece) { return MossFixture::id(piece); }
const int32_t kEos = MossFixture::id("<|endoftext|>");
const int32_t kNewline = '\n';  // the prompt's last token

using Loaded = test::FixtureSession<MossModel, MossSession>;

// An empty cycle leaves the fixture's weights as they are, so the decoder then says whatever they
// yield. The fixture is taken by value, so setting the cycle does not change the caller's copy. An
// n_ctx of 0 asks for no particular context length.
Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0, MossFixture f = {}) {
    if (!cycle.empty()) f.successor_cycle(cycle);
    return test::open_fixture<MossModel, MossSession>(f, "moss.gguf", n_ctx);
}

// The answer after the prompt's line feed, then the end token.
std::vector<int32_t> answering(const std::vector<int32_t> & answer) {
    // The cycle starts with the line feed because the first answer token is predicted from the
    // prompt's last token. Each token has one successor, so an answer must not name a token twice
    // or contain the line feed itself: the second occurrence would need a different successor.
    std::vector<int32_t> cycle = {kNewline};
    cycle.insert(cycle.end(), answer.begin(), answer.end());
    cycle.push_back(kEos);
    return cycle;
}

// Diarization is on by default here because the getters report speakers only when it is asked for.
// run() without a parameter pointer passes null instead, which the tests use when they look at
// plain text or the session's state.
sornak_run_params params(sornak_toggle diarize = SORNAK_TOGGLE_ON,
                         sornak_timestamps timestamps = SORNAK_TIMESTAMPS_AUTO) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

// The default of 16000 samples is 1 s of audio, which gives 13 audio embeddings and a prompt of 28
// tokens; the counts in the tests below rest on these two numbers.
sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * p = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, p);
}

// Times are in milliseconds. Speaker 0 means no speaker: text before the first turn, text without
// tags, or a run that did not ask for diarization.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};
// An expected speaker segment. A segment with speaker 0 has no entry here, so this list can be
// shorter than the list of segments.
struct Spk {
    int64_t t0, t1;
    int32_t speaker;
};

// What the public getters return.
void expect_result(const Loaded & l, const std::string & text, const std::vector<Seg> & segs,
                   const std::vector<Spk> & spks, int kind) {
    const sornak_session * s = l.session.get();
    EXPECT_EQ(std::string(sornak_full_text(s)), text);
    EXPECT_EQ(sornak_returned_timestamp_kind(s), kind);
    // The transcript carries times for whole turns at best, so no word or token entries may
    // appear, whatever kind of timestamps is returned.
    EXPECT_EQ(sornak_n_words(s), 0);
    EXPECT_EQ(sornak_n_tokens(s), 0);
    // The count is asserted, not just expected, since the loop indexes segs by the session's own
    // count. A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_EQ(sornak_n_segments(s), static_cast<int>(segs.size()));
    for (int i = 0; i < sornak_n_segments(s); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        sornak_segment g;
        sornak_segment_init(&g);
        ASSERT_EQ(sornak_get_segment(s, i, &g), SORNAK_STATUS_OK);
        EXPECT_EQ(std::string(g.text), segs[static_cast<size_t>(i)].text);
        EXPECT_EQ(g.t0_ms, segs[static_cast<size_t>(i)].t0);
        EXPECT_EQ(g.t1_ms, segs[static_cast<size_t>(i)].t1);
        EXPECT_EQ(g.speaker, segs[static_cast<size_t>(i)].speaker);
    }
    ASSERT_EQ(sornak_n_speaker_segments(s), static_cast<int>(spks.size()));
    for (int i = 0; i < sornak_n_speaker_segments(s); ++i) {
        SCOPED_TRACE("speaker segment " + std::to_string(i));
        sornak_speaker_segment g;
        sornak_speaker_segment_init(&g);
        ASSERT_EQ(sornak_get_speaker_segment(s, i, &g), SORNAK_STATUS_OK);
        EXPECT_EQ(g.t0_ms, spks[static_cast<size_t>(i)].t0);
        EXPECT_EQ(g.t1_ms, spks[static_cast<size_t>(i)].t1);
        EXPECT_EQ(g.speaker, spks[static_cast<size_t>(i)].speaker);
        // The model gives no confidence for a speaker. NaN compares unequal to itself, so an
        // equality check could not test for it.
        EXPECT_TRUE(std::isnan(g.score));
    }
}

// 5 s of audio: 63 audio embeddings with "2" after 25 of them and "4" after 50, so the prompt is
// 3 + 63 + 2 + 12 = 80 tokens.
TEST(MossRun, MarkedUpAnswersBecomeTurnsSegmentsAndSpeakerSegments) {
    struct Case {
        const char * what;
        std::vector<int32_t> answer;
        sornak_run_params p;
        std::string text;
        std::vector<Seg> segments;
        std::vector<Spk> speakers;
        int kind;
    };
    // One token may hold several pieces of markup: "[2.48][2.90][S2]" ends the first turn at 2480
    // ms, starts the second at 2900 ms and names its speaker. The parser therefore has to work on
    // the decoded text, not on token borders.
    const std::vector<int32_t> two_turns = {id("[0.00][S1]"), id("ĠHello"), id("Ġthere"), id("[2.48][2.90][S2]"),
                                            id("ĠHi"), id("[4.1]")};
    // Missing times are filled from the neighbours and the 5000 ms of audio. In "[S1]Yes[S2]No"
    // the first turn starts at 0 and ends at the second's start, which is itself unknown and falls
    // back to 0; the last turn ends with the audio. Turn texts are trimmed and joined with one
    // space, while a text without a tag keeps its leading space.
    const Case cases[] = {
        {"two timed turns, diarized", two_turns, params(), "Hello there Hi",
         {{"Hello there", 0, 2480, 1}, {"Hi", 2900, 4100, 2}}, {{0, 2480, 1}, {2900, 4100, 2}},
         SORNAK_TIMESTAMPS_SEGMENT},
        {"two timed turns, no diarization asked", two_turns, params(SORNAK_TOGGLE_DEFAULT), "Hello there Hi",
         {{"Hello there", 0, 2480, 0}, {"Hi", 2900, 4100, 0}}, {}, SORNAK_TIMESTAMPS_SEGMENT},
        {"two timed turns, no timestamps", two_turns, params(SORNAK_TOGGLE_ON, SORNAK_TIMESTAMPS_NONE),
         "Hello there Hi", {{"Hello there", 0, 0, 1}, {"Hi", 0, 0, 2}}, {{0, 0, 1}, {0, 0, 2}},
         SORNAK_TIMESTAMPS_NONE},
        {"untimed turns", {id("[S1]"), id("Yes"), id("[S2]"), id("No")}, params(), "Yes No",
         {{"Yes", 0, 0, 1}, {"No", 0, 5000, 2}}, {{0, 0, 1}, {0, 5000, 2}}, SORNAK_TIMESTAMPS_SEGMENT},
        {"text before the first turn", {id("Intro"), id("[1.0][S1]"), id("Body")}, params(), "Intro Body",
         {{"Intro", 0, 1000, 0}, {"Body", 1000, 5000, 1}}, {{1000, 5000, 1}}, SORNAK_TIMESTAMPS_SEGMENT},
        {"no tag: the whole text over the audio", {id("ĠHello"), id("Ġthere")}, params(), " Hello there",
         {{" Hello there", 0, 5000, 0}}, {}, SORNAK_TIMESTAMPS_NONE},
        {"the end token at once", {}, params(), "", {{"", 0, 5000, 0}}, {}, SORNAK_TIMESTAMPS_NONE},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The cycle is part of the model's weights, so each answer needs a model and session of
        // its own.
        const Loaded l = load(answering(c.answer));
        ASSERT_TRUE(l.session);
        test::LogCapture log;
        ASSERT_EQ(run(l, 80000, &c.p), SORNAK_STATUS_OK);
        expect_result(l, c.text, c.segments, c.speakers, c.kind);
        std::string raw;
        // The raw text keeps the markup that the full text drops. It is built from the answer's
        // tokens alone, so this also shows that the end token adds nothing to it.
        for (int32_t t : c.answer) raw += l.m().vocab.decode(&t, 1);
        EXPECT_EQ(std::string(sornak_raw_text(l.session.get())), raw);
        EXPECT_EQ(l.s().truncated, 0);
        EXPECT_FALSE(log.contains("output truncated"));
        // 5 s at 12.5 embeddings a second is 62.5, rounded up to 63, each 32 floats wide.
        EXPECT_EQ(l.s().audio_embeds.size(), 63u * 32u);
        // The prompt, then every answer token was fed through a step.
        EXPECT_EQ(l.s().kv.n_past, 80 + static_cast<int>(c.answer.size()));
    }
}

// Checks where the second markers fall. An interval is rate times seconds, here 12.5 × 2 = 25
// embeddings, and the marker after it spells the elapsed seconds digit by digit. The digit tokens
// are 600 to 609, so 12 s reads as 601, 602 and cannot be mistaken for the audio token 500.
TEST(MossRun, AudioSpanTable) {
    const int32_t a = 500;
    HParams hp;
    hp.audio_token_id = a;
    for (int32_t c = 0; c < 10; ++c) hp.digit_tokens.push_back(600 + c);
    const auto run_of = [&](int n) { return std::vector<int32_t>(static_cast<size_t>(n), a); };
    const auto join = [](std::initializer_list<std::vector<int32_t>> parts) {
        std::vector<int32_t> v;
        for (const auto & p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char * what;
        float rate;
        int32_t every;
        bool on;
        int32_t t_enc;
        std::vector<int32_t> want;
    };
    // 60 embeddings are 4.8 s, so the marker for 6 s, due after 75, is left out. A marker due
    // exactly at the end is still written: 50 embeddings at one marker per 4 s end in 604. An
    // interval of 5 s needs 62.5 embeddings, more than the 60 there are. At a rate of 0.4, two
    // seconds make 0.8 embeddings, and an interval below one yields no markers at all.
    const std::vector<Case> cases = {
        {"markers after 2 s and 4 s, none for 6 s", 12.5f, 2, true, 60,
         join({run_of(25), {602}, run_of(25), {604}, run_of(10)})},
        {"two-digit seconds in reading order", 12.5f, 2, true, 150,
         join({run_of(25), {602}, run_of(25), {604}, run_of(25), {606}, run_of(25), {608}, run_of(25), {601, 600},
               run_of(25), {601, 602}})},
        {"a marker at the very end", 12.5f, 4, true, 50, join({run_of(50), {604}})},
        {"audio shorter than one interval", 12.5f, 5, true, 60, run_of(60)},
        {"markers off", 12.5f, 2, false, 60, run_of(60)},
        {"an interval of less than one embedding", 0.4f, 2, true, 60, run_of(60)},
        {"no interval", 12.5f, 0, true, 60, run_of(60)},
        {"no audio", 12.5f, 2, true, 0, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        hp.audio_tokens_per_second = c.rate;
        hp.time_marker_every_seconds = c.every;
        hp.enable_time_marker = c.on;
        speech_llm::AudioPrompt p;
        p.add(7);  // a prefix: positions count from the prompt's start
        emit_audio_span(hp, c.t_enc, &p);
        EXPECT_EQ(std::vector<int32_t>(p.ids().begin() + 1, p.ids().end()), c.want);
        // Markers lengthen the token list but not the audio count, and each recorded position must
        // hold an audio token. A position that failed to skip the digits would put an embedding in
        // the place of a marker.
        ASSERT_EQ(p.n_audio(), c.t_enc);
        for (int32_t k = 0; k < p.n_audio(); ++k) EXPECT_EQ(p.ids()[static_cast<size_t>(p.audio_positions()[k])], a);
    }
    // The prompt: prefix, span, suffix.
    hp.prompt_prefix = {1, 2};
    hp.prompt_suffix = {3};
    hp.audio_tokens_per_second = 12.5f;
    hp.time_marker_every_seconds = 2;
    hp.enable_time_marker = true;
    const speech_llm::AudioPrompt p = build_prompt(hp, 30);
    EXPECT_EQ(p.ids(), join({{1, 2}, run_of(25), {602}, run_of(5), {3}}));
    EXPECT_EQ(p.audio_positions().front(), 2);
    // The last audio token is at index 32: two prefix tokens, 29 earlier audio tokens and the one
    // marker digit come before it.
    EXPECT_EQ(p.audio_positions().back(), 2 + 30);
    const std::vector<int32_t> other = {9, 9};
    // A suffix passed in replaces the one in the hyperparameters; this is how an instruction with
    // vocabulary terms gets into the prompt.
    EXPECT_EQ(build_prompt(hp, 1, &other).ids(), (std::vector<int32_t>{1, 2, a, 9, 9}));
}

// 1 s: 13 audio embeddings, a prompt of 28 tokens, a budget of 256.
TEST(MossRun, AContextOf255OutputPositionsIsRefused) {
    struct Case {
        int32_t n_ctx;
        sornak_status status;
    };
    // The limit is 28 + 256 = 284 positions, so 284 is just enough and 283 leaves 255 for the
    // output. Prompt and full budget must fit before decoding starts, even though this answer
    // needs two tokens.
    for (const Case c : {Case{283, SORNAK_STATUS_INPUT_TOO_LONG}, Case{284, SORNAK_STATUS_OK},
                         Case{0, SORNAK_STATUS_OK}, Case{5000, SORNAK_STATUS_OK}}) {
        SCOPED_TRACE(c.n_ctx);
        const Loaded l = load(answering({'o', 'k'}), c.n_ctx);
        ASSERT_TRUE(l.session);
        test::LogCapture log;
        EXPECT_EQ(run(l), c.status);
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(std::string(sornak_full_text(l.session.get())), "ok");
            continue;
        }
        EXPECT_TRUE(log.contains("moss run: input too long — 28 prompt + 256 generation exceed the 283-token context."));
        // A refused run leaves the session without a result, so the getters report an empty
        // transcript.
        EXPECT_EQ(l.s().has_result, 0);
        EXPECT_EQ(sornak_n_segments(l.session.get()), 0);
    }
}

// A cycle of 129 distinct tokens never trips the repetition guard (blocks up to 128) and has no
// end token: the decode stops at the budget of 256 tokens (1 s allows max(26, 128) + 128).
TEST(MossRun, TheBudgetStopsADecodeWithoutAnEndToken) {
    // The line feed and the 128 ids from 65 to 192 make 129 distinct tokens, one more than the
    // longest block the guard looks for. A shorter cycle could end the run as a repetition
    // instead.
    std::vector<int32_t> cycle = {kNewline};
    for (int32_t b = 'A'; cycle.size() < 129; ++b) cycle.push_back(b);
    const Loaded l = load(cycle);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens"));
    std::vector<int32_t> want;
    // Counting starts at 1 because entry 0 is the line feed already in the prompt. It comes back
    // as output at i = 129, and the last token, i = 256, is entry 127.
    for (int i = 1; i <= 256; ++i) want.push_back(cycle[static_cast<size_t>(i % 129)]);
    EXPECT_EQ(std::string(sornak_full_text(l.session.get())),
              l.m().vocab.decode(want.data(), static_cast<int32_t>(want.size())));
    // A truncated run still has a result: the status tells the caller that the text is incomplete,
    // and the text up to the budget can be read.
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().repetition, 0);
    EXPECT_EQ(l.s().has_result, 1);
}

TEST(MossRun, ARepetitionStopsWithOneCopyKept) {
    // Without an end token the answer repeats "a", "b", line feed forever, a block of three
    // tokens. The block starts at "a", since the first line feed belongs to the prompt.
    const Loaded l = load({kNewline, 'a', 'b'});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(std::string(sornak_full_text(l.session.get())), "ab\n");
    EXPECT_EQ(l.s().repetition, 1);
    // A repetition counts as truncation too, so truncated alone does not tell the two endings
    // apart; the repetition flag does.
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_TRUE(log.contains("moss run: output began repeating a 3-token block"));
}

TEST(MossRun, AnAbortStopsTheRunWithoutAResult) {
    struct Case {
        const char * what;
        int yes_from;  // the first call of the callback that answers yes
    };
    for (const Case c : {Case{"before the run", 1}, Case{"after the first step", 2}}) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(answering({'a', 'b', 'c', 'd'}));
        ASSERT_TRUE(l.session);
        // The callback is a plain function pointer, so the lambda can capture nothing; it reaches
        // these variables because they are static. For the same reason they must be set anew for
        // each case.
        static int calls, yes_from;
        calls = 0;
        yes_from = c.yes_from;
        l.s().abort_callback = [](void *) { return ++calls >= yes_from ? 1 : 0; };
        EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
        EXPECT_EQ(l.s().aborted, 1);
        EXPECT_EQ(l.s().has_result, 0);
        // The counter stops at the first yes, so the callback is not asked again once it has
        // stopped the run.
        EXPECT_EQ(calls, c.yes_from);
        // Stopped before the run, the cache holds nothing. Stopped at the second call, it holds
        // the 28 prompt tokens and the one answer token of the first step.
        EXPECT_EQ(l.s().kv.n_past, c.yes_from == 1 ? 0 : 29);
    }
}

// Random weights: the transcript is whatever the model says, the same whether the 28-token prompt
// goes through one graph or chunk by chunk.
TEST(MossRun, AChunkedPrefillGivesTheOneGraphTranscript) {
    const Loaded l = load({});
    ASSERT_TRUE(l.session);
    // With random weights the decode may end in any way, so the status is kept for comparison and
    // not required to be OK.
    const sornak_status whole = run(l);
    const std::string raw = sornak_raw_text(l.session.get());
    const int32_t n_past = l.s().kv.n_past;
    // At least one token must have been fed after the prompt; otherwise the runs below would
    // hardly test the cache that the prefill leaves behind.
    ASSERT_GT(n_past, 28);
    // Lengths of 1, 7 and 27 give 28, 4 and 2 chunks: single tokens, an even split, and a last
    // chunk of one token. The session is reused, so each run must also start from a fresh cache.
    for (const char * chunk : {"1", "7", "27"}) {
        SCOPED_TRACE(chunk);
        const test::ScopedEnv env("SORNAK_PREFILL_CHUNK", chunk);
        test::LogCapture log;
        EXPECT_EQ(run(l), whole);
        EXPECT_EQ(std::string(sornak_raw_text(l.session.get())), raw);
        EXPECT_EQ(l.s().kv.n_past, n_past);
        const int n = std::stoi(chunk);
        EXPECT_TRUE(log.contains("moss prefill: 28 tokens in " + std::to_string((28 + n - 1) / n) + " chunks of " +
                                 chunk));
    }
    // A chunk as long as the prompt is one graph.
    const test::ScopedEnv env("SORNAK_PREFILL_CHUNK", "28");
    test::LogCapture log;
    EXPECT_EQ(run(l), whole);
    EXPECT_FALSE(log.contains("moss prefill:"));
}

// Without a chunk length the chunks are 30 s: 31 s make 375 + 13 embeddings, and the prompt holds
// 15 markers of 26 digits (2 … 30 s).
TEST(MossRun, ThirtySecondChunksWithoutAChunkLength) {
    MossFixture f;
    f.chunk_samples = 0;
    f.max_source_positions = 1500;
    const Loaded l = load(answering({'o', 'k'}), 0, f);
    ASSERT_TRUE(l.session);
    ASSERT_EQ(run(l, 31 * 16000), SORNAK_STATUS_OK);
    EXPECT_EQ(std::string(sornak_full_text(l.session.get())), "ok");
    EXPECT_EQ(l.s().audio_embeds.size(), 388u * 32u);
    // Prefix, audio, marker digits, suffix and the two answer tokens. The digits are four markers
    // of one digit (2 to 8 s) and eleven of two (10 to 30 s): 4 + 22 = 26.
    EXPECT_EQ(l.s().kv.n_past, 3 + 388 + 26 + 12 + 2);
}

TEST(MossRun, VocabularyTermsGoIntoTheInstruction) {
    const Loaded l = load(answering({'o', 'k'}));
    ASSERT_TRUE(l.session);
    ASSERT_TRUE(l.m().features & SORNAK_FEATURE_VOCABULARY);
    const char * terms[] = {"alpha", "beta"};
    sornak_run_params p = params();
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(std::string(sornak_full_text(l.session.get())), "ok");
    std::vector<int32_t> words;
    // The instruction and the terms are encoded as one string, because tokens may form across the
    // border between them and two separate encodings could give another count.
    ASSERT_EQ(l.m().vocab.encode(std::string(MossFixture::kInstruction) + " Hotwords: alpha, beta", &words),
              SORNAK_STATUS_OK);
    // Head, the instruction with the terms, tail: the prompt grew by the terms.
    const int32_t suffix = 5 + static_cast<int32_t>(words.size()) + 5;
    // 13 embeddings are fewer than the 25 before a first marker, so the audio span adds no digits;
    // the last 2 are the answer tokens.
    EXPECT_EQ(l.s().kv.n_past, 3 + 13 + suffix + 2);
}

TEST(MossRun, VocabularySuffixTable) {
    MossFixture cjk;
    cjk.instruction = false;
    // No cycle is needed: these cases call build_vocabulary_suffix directly and decode nothing.
    const Loaded english = load({}), chinese = load({}, 0, cjk);
    ASSERT_TRUE(english.session && chinese.session);
    const char * both[] = {"alpha", "beta"};
    struct Case {
        const char * what;
        const Loaded * l;
        std::string instruction;
        int n_terms;
        int32_t budget;
        std::string label;
        bool rewritten;
    };
    const Case cases[] = {
        {"english instruction", &english, MossFixture::kInstruction, 2, 100, " Hotwords: ", true},
        {"chinese instruction", &chinese, "请转写", 2, 100, "热词提示：", true},
        {"no terms", &english, MossFixture::kInstruction, 0, 100, "", false},
        {"no room for a term", &english, MossFixture::kInstruction, 2, 3, "", false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases share the English model, so each one writes the instruction, head and tail
        // it needs and does not depend on what an earlier case left there.
        MossModel & m = const_cast<MossModel &>(c.l->m());
        m.hparams.prompt_instruction = c.instruction;
        m.hparams.instruction_head = MossFixture::instruction_head();
        m.hparams.instruction_tail = MossFixture::instruction_tail();
        sornak_run_params p = params();
        p.vocabulary = both;
        p.n_vocabulary = c.n_terms;
        std::vector<int32_t> suffix;
        // The -1 shows that the call itself writes the count, also when no term is kept.
        int32_t kept = -1;
        ASSERT_EQ(build_vocabulary_suffix(m, &p, c.budget, &suffix, &kept), SORNAK_STATUS_OK);
        // With no terms, or a budget of 3 tokens that no term fits into, the suffix stays the
        // model's prepared one. A label without terms after it must not appear.
        if (!c.rewritten) {
            EXPECT_EQ(suffix, MossFixture::suffix_tokens());
            EXPECT_EQ(kept, 0);
            continue;
        }
        std::vector<int32_t> terms, words;
        ASSERT_EQ(m.vocab.encode(c.label + "alpha, beta", &terms), SORNAK_STATUS_OK);
        ASSERT_EQ(m.vocab.encode(c.instruction + c.label + "alpha, beta", &words), SORNAK_STATUS_OK);
        std::vector<int32_t> want = MossFixture::instruction_head();
        want.insert(want.end(), words.begin(), words.end());
        for (int32_t t : MossFixture::instruction_tail()) want.push_back(t);
        EXPECT_EQ(suffix, want);
        // The count covers the label and the terms but not the instruction, so it is compared with
        // their encoding on its own, while the suffix above is compared with the joint encoding.
        EXPECT_EQ(kept, static_cast<int32_t>(terms.size()));
    }
}

TEST(MossRun, TheProfileReportCountsTheSteps) {
    const Loaded l = load(answering({'h', 'i'}));
    ASSERT_TRUE(l.session);
    {
        const test::ScopedEnv perf("SORNAK_PERF_DEBUG", "1");
        test::LogCapture log;
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_TRUE(log.contains("[profile] === MOSS run: mel="));
        EXPECT_TRUE(log.contains("(decoder_use_flash=1 encoder_use_flash=1)"));
        // Two steps for "h" and "i": each answer token is fed once, and the end token that the
        // second step predicts is not fed.
        EXPECT_TRUE(log.contains("steps=2  T_prompt=28  T_enc=13"));
        EXPECT_TRUE(log.contains("[profile] step compute total="));
        EXPECT_TRUE(log.contains("[profile] step overhead: input_set total="));
        EXPECT_TRUE(log.contains("[profile] ENCODE per-op wall (node-by-node) total="));
        EXPECT_TRUE(log.contains("[profile] DECODE per-op wall (node-by-node) total="));
        EXPECT_TRUE(log.contains("[profile]   MUL_MAT"));
    }
    // Off again: no report, the same transcript.
    test::LogCapture log;
    // The same session runs again after the variable is gone, which shows that the setting is read
    // for each run and not kept from the first.
    ASSERT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_FALSE(log.contains("[profile]"));
    EXPECT_EQ(std::string(sornak_full_text(l.session.get())), "hi");
}

// SORNAK_DUMP_DIR is read once per process: the dumping runs are a child's.
TEST(MossRun, DumpsTheTapsOfEveryStageAndKeepsTheTranscript) {
    // Ten answer tokens keep the decode going long enough to reach the dump taken during
    // generation, dec.logits_raw.gen8.
    const std::vector<int32_t> cycle = answering({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    const test::TempDir dir;
    // The child's exit code tells the failures apart: 3 when loading or running failed, 4 when
    // dumping changed the transcript.
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}}, [&] {
        const Loaded l = load(cycle);
        if (!l.session || run(l) != SORNAK_STATUS_OK) return 3;
        return std::string(sornak_full_text(l.session.get())) == "abcdefghij" ? 0 : 4;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const int t = 28;
    struct Want {
        const char * name;
        size_t count;
    };
    // Counts are width times positions: 32 × 40 in the encoder's blocks, 13 embeddings after the
    // merge, where the width is 128, and the 28 prompt tokens in the decoder. A count of 0 means
    // that only the file's existence is checked.
    const Want want[] = {
        {"enc.mel.in", 16 * 80},      {"enc.pos_add.out", 32 * 40},    {"enc.block.0.out", 32 * 40},
        {"enc.block.1.out", 32 * 40}, {"enc.ln_post.out", 32 * 40},    {"enc.merge.out", 128 * 13},
        {"enc.adaptor.out", 32 * 13}, {"dec.token_emb", 32 * t},       {"dec.audio_injected", 32 * t},
        {"dec.block.0.out", 32 * t},  {"dec.block.1.out", 32 * t},     {"dec.out_before_head", 32 * t},
        {"dec.logits_raw", 0},        {"dec.logits_raw.gen8", 0},
    };
    for (const Want & w : want) {
        SCOPED_TRACE(w.name);
        const std::string base = (dir.path() / w.name).string();
        ASSERT_TRUE(std::filesystem::exists(base + ".f32"));
        if (w.count) {
            EXPECT_EQ(test::read_f32(base + ".f32").size(), w.count);
        }
    }
}

TEST(MossRun, AChunkedPrefillDumpsOnlyItsLogits) {
    const test::TempDir dir;
    // With chunks of 10 the 28-token prompt is spread over several graphs, so no single graph
    // holds the decoder's values for the whole prompt. The logits are still dumped, and the log
    // must say that the other taps are left out.
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}, {"SORNAK_PREFILL_CHUNK", "10"}}, [&] {
        const Loaded l = load(answering({'o', 'k'}));
        if (!l.session || run(l) != SORNAK_STATUS_OK) return 3;
        return std::string(sornak_full_text(l.session.get())) == "ok" ? 0 : 4;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("moss run: T_prompt=28 exceeds the 10-token prefill chunk — only dec.logits_raw is dumped"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "dec.logits_raw.f32"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "dec.token_emb.f32"));
}

}  // namespace
}  // namespace sornak::moss
