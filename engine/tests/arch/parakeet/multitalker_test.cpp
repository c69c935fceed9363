// The multi-talker run: through sornak_run with a diarizer forced to hear two speakers (or none),
// on the streaming and the one-pass paths and both steering modes; the per-speaker decoders on
// scripted activity (only the chunks near a speaker's activity, times on the recording's clock);
// the zero-filled window of a short first chunk against the live stream; and the pure pieces
// (kept frames, time mapping, merge, reference background) as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/forced_head.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_fixture.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using parakeet::SpeakerActivity;
using parakeet::SpeakerResult;

// Both pieces come out in one encoder frame, so the tests below expect two tokens for each speaker
// with the same start and end times.
const ForcedScript kHello{1, {{1, 2}}};  // ▁hel lo, then blanks
// Row width of the activity tables below: the probability of slot s in frame f sits at f *
// kSpeakers + s. The logits handed to write_multitalker need as many values as the diarizer has
// speakers.
constexpr int kSpeakers = 4;

// Sets an environment variable for the scope; nullopt unsets it.
class ScopedEnv {
  public:
    // The old value is copied into a string before the change, because the pointer that getenv
    // returns need not survive a later setenv.
    ScopedEnv(const char * name, const std::optional<std::string> & value) : name_(name) {
        if (const char * old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Puts back exactly what was there: the old text, or no variable at all. Guards in one scope
    // are undone in reverse order, so nesting two on the same name also ends at the outermost
    // value.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own scope, so copying is
    // ruled out.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv & operator=(const ScopedEnv &) = delete;

  private:
    // The pointer is kept and not the text, so the name must outlive the guard; the callers pass
    // string literals.
    const char * name_;
    // No value means that the variable was unset, which is not the same as set to an empty string.
    std::optional<std::string> old_;
};

// A cache-aware RNN-T model (chunks of 2 encoder frames) with speaker kernels, an embedded
// diarizer and the forced "hello" head.
ParakeetFixture multitalker_fixture() {
    // The streaming model supplies the encoder, and the forced fixture lends just its pieces, so
    // that the ids in kHello spell "hello". Layer 0 gets a kernel for the speaker and one for the
    // background, which the kernel steering mode needs.
    ParakeetFixture f = cache_aware_fixture();
    f.pieces = forced_fixture(ParakeetHead::kRnnt).pieces;
    f.spk_kernel_layers = {0};
    f.add_bg_spk_kernel = true;
    f.embedded_diarizer = true;
    return f;
}

// The diarizer's speaker head answers `logits` whatever it hears.
void write_multitalker(ParakeetFixture f, const std::vector<float> & logits, const std::string & path) {
    // With a weight of all zeros the product with the features vanishes and the bias alone is the
    // answer, the same in every frame. A logit of 8 ends above the 0.5 threshold and -8 below it,
    // so {8, -8, 8, -8} makes slots 0 and 2 talk throughout. The recognizer's head is forced in
    // the same file through kHello.
    const std::string prefix = f.diarizer.tensor_prefix + "diar.single_spk_head.";
    // The bias tensor is declared with n values, so logits must hold exactly n of them.
    const int64_t h = f.diarizer.tf_d_model, n = f.diarizer.max_speakers;
    ForcedHead(f, kHello).write(
        path,
        [&](GgufWriter & w) {
            add_stream_keys(f, w);
            w.tensor(prefix + "weight", GGML_TYPE_F32, {h, n}, std::vector<float>(static_cast<size_t>(h * n)));
            w.tensor(prefix + "bias", GGML_TYPE_F32, {n}, logits);
        },
        {prefix + "weight", prefix + "bias"});
}

// Library defaults with diarization switched on. The init call comes first because it fills the
// whole struct and would overwrite the toggle.
sornak_run_params diarize_on() {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.diarize = SORNAK_TOGGLE_ON;
    return p;
}

// googletest builds a new fixture object for each test, so each has its own directory and the
// repeated file name "two.gguf" cannot clash.
class MultitalkerTest : public ::testing::Test {
  protected:
    TempDir dir_;
};

// 2 s: 201 mel frames for the recognizer, 200 (rounded up) for the diarizer: 25 frames of 80 ms.
TEST_F(MultitalkerTest, TwoForcedSpeakersOnEveryPathAndMode) {
    const std::string path = dir_.file("two.gguf");
    write_multitalker(multitalker_fixture(), {8.0f, -8.0f, 8.0f, -8.0f}, path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    const std::vector<float> pcm = noise(32000);
    const sornak_run_params p = diarize_on();

    // With offline unset the run takes the streaming path, and with it set the one-pass path. With
    // mode unset the speakers are steered by kernels, and "masked" blanks the other frames
    // instead.
    struct Case {
        std::optional<std::string> offline, mode;
    };
    const Case cases[] = {{std::nullopt, std::nullopt}, {std::nullopt, "masked"}, {"", std::nullopt}, {"", "masked"}};
    // One session serves all four runs, so each run also has to replace the result of the one
    // before it: leftovers would show up as more than two segments or four tokens.
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string("offline ") + (c.offline ? "set" : "unset") + ", mode " + c.mode.value_or("-"));
        const ScopedEnv offline("SORNAK_MULTITALKER_OFFLINE", c.offline);
        const ScopedEnv mode("SORNAK_MULTITALKER_MODE", c.mode);
        ASSERT_EQ(m.run(pcm, &p), SORNAK_STATUS_OK);
        const sornak_session & s = *m.session;
        // Both speakers decode the same forced script, and the merge joins their texts with a
        // space.
        EXPECT_EQ(s.text, "hello hello");
        EXPECT_EQ(s.has_result, 1);
        ASSERT_EQ(s.segments.size(), 2u);
        // Equal starts keep the speakers' order.
        for (int i = 0; i < 2; ++i) {
            const SegmentEntry & g = s.segments[static_cast<size_t>(i)];
            // Diarizer slots count from 0 and public speaker numbers from 1: slots 0 and 2 become
            // speakers 1 and 3.
            EXPECT_EQ(g.speaker, 1 + 2 * i);
            EXPECT_EQ(g.text, "hello");
            EXPECT_EQ(g.t0_ms, 0);
            // Token and word indices refer to the merged lists. The second speaker's own tokens
            // started at 0 and are shifted by the first speaker's two, so its segment begins at
            // token 2 and word 1.
            EXPECT_EQ(g.first_token, 2 * i);
            EXPECT_EQ(g.n_tokens, 2);
            EXPECT_EQ(g.first_word, i);
            EXPECT_EQ(g.n_words, 1);
        }
        ASSERT_EQ(s.tokens.size(), 4u);
        ASSERT_EQ(s.words.size(), 2u);
        for (size_t t = 0; t < 4; ++t) {
            EXPECT_EQ(s.tokens[t].segment, static_cast<int32_t>(t / 2));
            EXPECT_EQ(s.tokens[t].word, static_cast<int32_t>(t / 2));
        }
        EXPECT_EQ(s.words[1].first_token, 2);
        EXPECT_EQ(s.words[1].segment, 1);
        // These are the diarizer's turns, not the transcript's segments: 25 frames of 80 ms give
        // one unbroken turn from 0 to 2000 ms for each talking slot.
        ASSERT_EQ(s.speaker_segments.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const SpeakerSegmentEntry & e = s.speaker_segments[static_cast<size_t>(i)];
            EXPECT_EQ(e.speaker, 1 + 2 * i);
            EXPECT_EQ(e.t0_ms, 0);
            EXPECT_EQ(e.t1_ms, 2000);
        }
        EXPECT_GT(s.encode_us, 0);
    }
}

TEST_F(MultitalkerTest, TimestampGranularityTrimsTheMergedResult) {
    const std::string path = dir_.file("two.gguf");
    write_multitalker(multitalker_fixture(), {8.0f, -8.0f, 8.0f, -8.0f}, path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    sornak_run_params p = diarize_on();
    // Without timestamps the merged segments still carry their speaker, but their end time and
    // token count go to 0 and the token and word lists are emptied. The diarizer's own turns are
    // not trimmed, so both remain.
    p.timestamps = SORNAK_TIMESTAMPS_NONE;
    ASSERT_EQ(m.run(noise(32000), &p), SORNAK_STATUS_OK);
    const sornak_session & s = *m.session;
    EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_NONE);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.words.empty());
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[1].speaker, 3);
    EXPECT_EQ(s.segments[1].t1_ms, 0);
    EXPECT_EQ(s.segments[1].n_tokens, 0);
    EXPECT_EQ(s.speaker_segments.size(), 2u);
}

TEST_F(MultitalkerTest, NoSpeakerAboveThresholdGivesAnEmptyResult) {
    const std::string path = dir_.file("silent.gguf");
    write_multitalker(multitalker_fixture(), std::vector<float>(kSpeakers, -8.0f), path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    const sornak_run_params p = diarize_on();
    ASSERT_EQ(m.run(noise(32000), &p), SORNAK_STATUS_OK);
    const sornak_session & s = *m.session;
    // Silence counts as a result with nothing in it, unlike the long-form run, where a silent
    // recording leaves has_result at 0.
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.timestamp_kind, 0);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.speaker_segments.empty());
    // No speaker pass ran, so the front-end and decode times stay at 0, while the diarizer's work
    // still shows in the encode time.
    EXPECT_EQ(s.frontend_us, 0);
    EXPECT_EQ(s.decode_us, 0);
    EXPECT_GT(s.encode_us, 0);
}

// Dumps (read once per process, so the run is a child's): the diarizer's activity, and each
// speaker's one-pass run under a stage of its own.
TEST_F(MultitalkerTest, DumpsTheActivityAndEachSpeakersPass) {
    const std::string path = dir_.file("two.gguf");
    write_multitalker(multitalker_fixture(), {8.0f, -8.0f, 8.0f, -8.0f}, path);
    const TempDir dumps;
    // The variables go to the child's environment and the model is loaded inside the lambda, so
    // the whole run happens in a process that has not yet read the dump setting.
    const IsolatedResult r = run_isolated({{"SORNAK_DUMP_DIR", dumps.path().string()},
                                           {"SORNAK_MULTITALKER_OFFLINE", ""},
                                           {"SORNAK_MULTITALKER_MODE", "masked"}},
                                          [&] {
                                              const Loaded m(path);
                                              const sornak_run_params p = diarize_on();
                                              // The run's status becomes the exit code, with OK as
                                              // 0; 100 marks a model that did not load, to tell it
                                              // from a failed run.
                                              return m.session ? static_cast<int>(m.run(noise(32000), &p)) : 100;
                                          });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<float> probs = read_f32(dumps.path() / "mt.diar.probs.f32");
    // 25 frames of 4 slots, frame after frame. The row width is even, so an even index is an even
    // slot: slots 0 and 2 are the ones forced to talk.
    ASSERT_EQ(probs.size(), 25u * kSpeakers);
    for (size_t i = 0; i < probs.size(); ++i) EXPECT_EQ(probs[i] > 0.5f, i % 2 == 0) << i;
    const std::string json = read_file(dumps.path() / "mt.diar.probs.json");
    EXPECT_NE(json.find("\"stage\": \"diarize\""), std::string::npos) << json;
    // Dump names use the slot numbers from 0, not the public speaker numbers, and the stage prefix
    // is put straight before the usual dump name. Slot 1 is silent, so it gets no pass and leaves
    // no file.
    for (const char * speaker : {"mt.spk0", "mt.spk2"})
        EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(speaker) + "enc.mel.in.f32"))) << speaker;
    EXPECT_FALSE(std::filesystem::exists(dumps.path() / "mt.spk1enc.mel.in.f32"));
}

// A model that cannot stream cache-aware only transcribes speakers in one pass.
TEST_F(MultitalkerTest, FullAttentionModelNeedsTheOnePassPath) {
    // A full-attention encoder with an embedded diarizer and no speaker kernels. The file loads
    // without error; it is the run that refuses the combinations it cannot serve.
    ParakeetFixture f = forced_fixture(ParakeetHead::kRnnt);
    f.embedded_diarizer = true;
    const std::string path = dir_.file("full.gguf");
    write_multitalker(f, {8.0f, -8.0f, 8.0f, -8.0f}, path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    const sornak_run_params p = diarize_on();
    const std::vector<float> pcm = noise(16000);
    {
        // The inner scope ends before the next guard is made, so the unset variable does not reach
        // the one-pass cases below.
        const ScopedEnv offline("SORNAK_MULTITALKER_OFFLINE", std::nullopt);
        EXPECT_EQ(m.run(pcm, &p), SORNAK_STATUS_GGUF_LOAD_ERROR);
    }
    // This guard lives to the end of the test and covers both the kernel case and the masked
    // cases.
    const ScopedEnv offline("SORNAK_MULTITALKER_OFFLINE", "1");
    {
        // Kernel steering needs speaker kernels.
        const ScopedEnv mode("SORNAK_MULTITALKER_MODE", std::nullopt);
        EXPECT_EQ(m.run(pcm, &p), SORNAK_STATUS_INVALID_ARGUMENT);
    }
    // The mode name is matched with its case: "Masked" is refused as an unknown value. "masked"
    // comes last so that the text checked after the loop belongs to the run that succeeded.
    for (const char * masked : {"Masked", "masked"}) {
        const ScopedEnv mode("SORNAK_MULTITALKER_MODE", masked);
        EXPECT_EQ(m.run(pcm, &p), masked[0] == 'm' ? SORNAK_STATUS_OK : SORNAK_STATUS_INVALID_ARGUMENT) << masked;
    }
    EXPECT_EQ(m.session->text, "hello hello");
}

// Speaker 0 talks throughout, speaker 1 only in diarizer frames 6 and 7 (chunk 3).
struct Scripted {
    // activity points into probs, so the two must stay together. Moving a Scripted keeps the
    // vector's buffer and the pointer valid; a copy would still point into the original's buffer.
    std::vector<float> probs;
    SpeakerActivity activity;
};
Scripted scripted(int n_out) {
    Scripted s;
    // Every slot starts at 0.1, below the 0.5 threshold, and the talking frames are raised to 0.9.
    // Chunks hold 2 frames, so frames 6 and 7 are chunk 6 / 2 = 3.
    s.probs.assign(static_cast<size_t>(n_out * kSpeakers), 0.1f);
    for (int f = 0; f < n_out; ++f) s.probs[static_cast<size_t>(f * kSpeakers)] = 0.9f;
    for (int f : {6, 7}) s.probs[static_cast<size_t>(f * kSpeakers + 1)] = 0.9f;
    s.activity = {s.probs.data(), n_out, kSpeakers};
    return s;
}

TEST_F(MultitalkerTest, SpeakerDecodersKeepToTheChunksNearItsActivity) {
    const std::string path = dir_.file("two.gguf");
    write_multitalker(multitalker_fixture(), {8.0f, -8.0f, 8.0f, -8.0f}, path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    const std::vector<float> pcm = noise(32000);
    // 201 mel frames at 8 to an encoder frame make 25.1, rounded up to 26 rows. That is one more
    // than the diarizer itself gives for this audio.
    const Scripted a = scripted(26);
    sornak_run_params p;
    sornak_run_params_init(&p);

    // Chunk 3 and the one after it: frames 6 … 9 of 80 ms. A masked one-pass decode sees the whole
    // recording with the other frames blanked, so its token starts at the recording's start.
    struct Case {
        bool streaming;
        uint8_t mode;
        int64_t t0, t1;
    };
    // Frame 6 is the first one kept, so the forced tokens fall there: 6 * 80 = 480 ms to 7 * 80 =
    // 560 ms. The last case drops no frames, so its tokens fall in frame 0, from 0 to 80 ms.
    const Case cases[] = {{true, parakeet::kSteerKernels, 480, 560},
                          {true, parakeet::kSteerMasked, 480, 560},
                          {false, parakeet::kSteerKernels, 480, 560},
                          {false, parakeet::kSteerMasked, 0, 80}};
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.streaming ? "streaming" : "offline") + " mode " + std::to_string(c.mode));
        std::vector<SpeakerResult> out;
        parakeet::StageTimes times;
        // Both decoders have the same signature, so one call covers the two paths. The list {0, 1}
        // names slots counted from 0, and the results come back in that order, still with slot
        // numbers.
        const auto decode = c.streaming ? parakeet::decode_speakers_streaming : parakeet::decode_speakers_offline;
        ASSERT_EQ(decode(m.parakeet_session(), m.parakeet_model(), pcm.data(), static_cast<int>(pcm.size()), p,
                         a.activity, {0, 1}, c.mode, out, times),
                  SORNAK_STATUS_OK);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].speaker, 0);
        EXPECT_EQ(out[1].speaker, 1);
        EXPECT_EQ(out[0].text, "hello");
        EXPECT_EQ(out[1].text, "hello");
        ASSERT_EQ(out[0].tokens.size(), 2u);
        EXPECT_EQ(out[0].tokens[0].t0_ms, 0);
        ASSERT_EQ(out[1].tokens.size(), 2u);
        // Both tokens must lie in the same frame. Times left on the clock of the kept frames would
        // read 0 to 80 here instead of 480 to 560.
        for (const TokenEntry & t : out[1].tokens) {
            EXPECT_EQ(t.t0_ms, c.t0);
            EXPECT_EQ(t.t1_ms, c.t1);
        }
        ASSERT_EQ(out[1].segments.size(), 1u);
        EXPECT_EQ(out[1].segments[0].t0_ms, c.t0);
        EXPECT_GT(times.encode_us, 0);
    }
    // The session's own stream state is back in place.
    EXPECT_FALSE(m.parakeet_session().chunk_encoder.caches_ready);
    EXPECT_TRUE(m.parakeet_session().stream_progress.decoded.empty());
}

// A first chunk of 9 mel frames before a look-back of 16 (whose 5 pre-encoded frames lose 3): the
// second chunk's window starts 7 frames before the recording. On a model without speaker kernels a speaker heard
// throughout encodes what the live stream encodes from the same audio, whose window is zero there too, so both decode
// the same tokens up to the live stream's finish (which re-reads its last samples).
TEST_F(MultitalkerTest, ShortFirstChunkWindowIsZeroFilledAsInTheLiveStream) {
    // The head is not forced here, so the tokens depend on what the encoder computes, and a window
    // filled differently from the live stream's can show up in them.
    const ParakeetFixture f = cache_aware_fixture();
    const std::string path = dir_.file("lookback.gguf");
    GgufWriter w;
    f.fill(w);
    add_stream_keys(f, w);
    w.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 16);
    // Dropping 3 of the 5 pre-encoded frames leaves 2, which is the chunk's own share: the
    // look-back gives context but no output of its own.
    w.i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 3);
    w.write(path);
    Loaded m(path);
    ASSERT_TRUE(m.session);
    // 97 mel frames: 9, then five chunks of 16 up to frame 89 (encoder frame 12), then 8.
    const std::vector<float> pcm = noise(96 * 160, 3);
    // The first chunk gives 2 encoder frames and the five that follow give 2 each, 12 in all, so
    // everything that starts before 960 ms was decoded before the finish.
    constexpr int64_t kFinishMs = 12 * 80;
    const auto before_finish = [](const std::vector<TokenEntry> & tokens) {
        std::vector<std::pair<int32_t, int64_t>> out;
        for (const TokenEntry & t : tokens)
            if (t.t0_ms < kFinishMs) out.emplace_back(t.id, t.t0_ms);
        return out;
    };

    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u = stream_update();
    ASSERT_EQ(parakeet::stream_feed(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), &u), SORNAK_STATUS_OK);
    // 9 + 5 * 16 = 89. The last 8 mel frames do not fill a chunk and wait for the finish.
    EXPECT_EQ(m.parakeet_session().stream_progress.mel_consumed, 89);
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    // The pairs are copied out before the session is reset and used again. The check that they are
    // not empty keeps the final comparison from passing on two empty lists.
    const auto live = before_finish(m.session->tokens);
    ASSERT_FALSE(live.empty());
    parakeet::stream_reset(m.session.get());

    // One slot that talks in every row, with more rows than the 13 encoder frames of this audio.
    // No chunk is left out, so the times need no shift and can be compared directly with the live
    // stream's.
    const int n_out = 14;
    std::vector<float> probs(static_cast<size_t>(n_out), 1.0f);
    std::vector<SpeakerResult> out;
    parakeet::StageTimes times;
    sornak_run_params p;
    sornak_run_params_init(&p);
    ASSERT_EQ(parakeet::decode_speakers_streaming(m.parakeet_session(), m.parakeet_model(), pcm.data(),
                                                  static_cast<int>(pcm.size()), p, {probs.data(), n_out, 1}, {0},
                                                  parakeet::kSteerKernels, out, times),
              SORNAK_STATUS_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(before_finish(out[0].tokens), live);
}

// Speakers 1 and 3 talk together; the reference background of speaker 1 takes slot 0 (silent)
// instead of speaker 3. The switch is read once per process: its decode runs in a child, first.
TEST_F(MultitalkerTest, ReferenceBackgroundSwitchSteersTheKernels) {
    // The model has speaker and background kernels but no forced head, so a different background
    // can change the tokens. With the "hello" script each variant would decode alike and the
    // comparison would prove nothing.
    ParakeetFixture f = cache_aware_fixture();
    f.spk_kernel_layers = {0};
    f.add_bg_spk_kernel = true;
    const std::string path = dir_.file("kernels.gguf");
    write_stream_model(f, path);
    const std::vector<float> pcm = noise(32000, 5);
    const int n_out = 25;
    std::vector<float> probs(static_cast<size_t>(n_out * kSpeakers), 0.1f);
    for (int t = 0; t < n_out; ++t)
        for (int slot : {1, 3}) probs[static_cast<size_t>(t * kSpeakers + slot)] = 0.9f;
    const SpeakerActivity activity{probs.data(), n_out, kSpeakers};
    // Decodes with the given active slots and returns the first one's tokens, which is slot 1 in
    // each call below. A failure gives an empty list, which cannot pass for a match because the
    // run of slot 1 alone is checked not to be empty.
    const auto speaker_1 = [&](const Loaded & m, const std::vector<int32_t> & active) {
        sornak_run_params p;
        sornak_run_params_init(&p);
        std::vector<SpeakerResult> out;
        parakeet::StageTimes times;
        std::vector<std::pair<int32_t, int64_t>> tokens;
        if (parakeet::decode_speakers_streaming(m.parakeet_session(), m.parakeet_model(), pcm.data(),
                                                static_cast<int>(pcm.size()), p, activity, active,
                                                parakeet::kSteerKernels, out, times) != SORNAK_STATUS_OK ||
            out.empty())
            return tokens;
        for (const TokenEntry & t : out[0].tokens) tokens.emplace_back(t.id, t.t0_ms);
        return tokens;
    };
    // Ids and start times as plain text, so that the child's tokens can pass through a file and be
    // compared as strings.
    const auto text = [](const std::vector<std::pair<int32_t, int64_t>> & tokens) {
        std::string s;
        for (const auto & [id, t0] : tokens) s += std::to_string(id) + "@" + std::to_string(t0) + " ";
        return s;
    };

    const std::string reference_file = dir_.file("reference.txt");
    const IsolatedResult r = run_isolated({{"SORNAK_MULTITALKER_REF_BG_COMPAT", "1"}}, [&] {
        const Loaded m(path);
        if (!m.session) return 2;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the child returns.
        std::ofstream(reference_file) << text(speaker_1(m, {1, 3}));
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string reference = read_file(reference_file);

    Loaded m(path);
    ASSERT_TRUE(m.session);
    // With slot 1 as the sole active speaker the background is silent. The reference rule picks
    // slot 0, which is silent too, so its tokens must match these, while the ordinary rule uses
    // slot 3 and must give others.
    const auto alone = speaker_1(m, {1});
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(reference, text(alone));
    EXPECT_NE(reference, text(speaker_1(m, {1, 3})));
}

TEST(MultitalkerPieces, KeptChunkFrames) {
    struct Case {
        std::vector<int> talking;
        int n_out, chunk_len;
        std::vector<int32_t> kept;
    };
    // A talking frame keeps its own chunk and the next one: frame 6 in chunks of 2 keeps 6 to 9.
    // When the last chunk is among them, frame n_out is kept as well: talking in 6 and 7 of 10
    // gives 6 to 10. Frame 3 of 7 in chunks of 3 keeps 3 to 5, then 6 and the extra 7. Overlapping
    // chunks add no duplicates, and no talking or a chunk length of 0 keeps nothing.
    const Case cases[] = {
        {{6}, 20, 2, {6, 7, 8, 9}},
        {{0}, 20, 2, {0, 1, 2, 3}},
        {{19}, 20, 2, {18, 19, 20}},  // the last chunk also keeps the frame past it
        {{6, 7}, 10, 2, {6, 7, 8, 9, 10}},
        {{3}, 7, 3, {3, 4, 5, 6, 7}},
        {{}, 20, 2, {}},
        {{6}, 20, 0, {}},
    };
    for (const Case & c : cases) {
        std::vector<float> probs(static_cast<size_t>(c.n_out), 0.5f);  // 0.5 itself is silence
        for (int f : c.talking) probs[static_cast<size_t>(f)] = 0.51f;
        EXPECT_EQ(parakeet::kept_chunk_frames({probs.data(), c.n_out, 1}, 0, c.chunk_len), c.kept)
            << c.n_out << " / " << c.chunk_len;
    }
}

TEST(MultitalkerPieces, KeptTimesMapBackToTheRecording) {
    struct Case {
        int32_t f;
        int64_t t0, t1, want_t0, want_t1;
    };
    // Starts round down to a kept frame and ends round up. With 80 ms frames, 100 lies in kept
    // frame 1, which is frame 7, so 560; 170 lies in kept frame 2, which is frame 8, so its end is
    // 9 * 80 = 720. Times outside are clamped to the first or last kept frame: 1000 to 1000
    // becomes 720 to 800. A frame length of 0 gives zeros.
    const Case cases[] = {
        {80, 0, 80, 480, 560}, {80, 100, 170, 560, 720}, {80, 1000, 1000, 720, 800},
        {80, -5, 1, 480, 560}, {80, 0, 0, 480, 560},     {0, 300, 400, 0, 0},
    };
    const std::vector<int32_t> kept = {6, 7, 8, 9};
    for (const Case & c : cases) {
        // The token, the word and the segment get the same times, so all three levels are held to
        // one rule and cannot drift apart.
        SpeakerResult r;
        r.tokens.push_back({});
        r.tokens[0].t0_ms = c.t0;
        r.tokens[0].t1_ms = c.t1;
        r.words.push_back({});
        r.words[0].t0_ms = c.t0;
        r.words[0].t1_ms = c.t1;
        r.segments.push_back({});
        r.segments[0].t0_ms = c.t0;
        r.segments[0].t1_ms = c.t1;
        parakeet::map_kept_times(r, c.f, kept);
        SCOPED_TRACE(std::to_string(c.t0) + ", " + std::to_string(c.t1));
        EXPECT_EQ(r.tokens[0].t0_ms, c.want_t0);
        EXPECT_EQ(r.tokens[0].t1_ms, c.want_t1);
        EXPECT_EQ(r.words[0].t0_ms, c.want_t0);
        EXPECT_EQ(r.words[0].t1_ms, c.want_t1);
        EXPECT_EQ(r.segments[0].t0_ms, c.want_t0);
        EXPECT_EQ(r.segments[0].t1_ms, c.want_t1);
    }
}

// One word of one token per segment.
SpeakerResult speaker_result(int32_t speaker, const std::vector<std::pair<std::string, int64_t>> & segments,
                             const std::string & raw) {
    SpeakerResult r;
    r.speaker = speaker;
    r.raw_text = raw;
    for (const auto & [text, t0] : segments) {
        // The indices count from 0 within this speaker, as a decoder leaves them, so the merge has
        // to renumber them.
        const auto i = static_cast<int32_t>(r.segments.size());
        r.tokens.push_back({i, text, 1.0f, t0, t0 + 80, i, i});
        r.words.push_back({text, t0, t0 + 80, i, i, 1});
        r.segments.push_back({text, t0, t0 + 80, i, 1, i, 1, 0});
        r.text += (r.text.empty() ? "" : " ") + text;
    }
    return r;
}

TEST(MultitalkerPieces, MergeOrdersByStartAndRenumbers) {
    // The starts are 50, 100, 100, 500 and 900. The two at 100 keep the order of the results, so
    // "a" of slot 0 comes before "b" of slot 2, and slots become speakers by adding 1. The results
    // are passed with slot 1 last to show that the start time decides and not the position in the
    // list.
    const std::vector<SpeakerResult> results = {speaker_result(0, {{"a", 100}, {"d", 900}}, "raw0"),
                                                speaker_result(2, {{"b", 100}, {"c", 500}}, "raw2"),
                                                speaker_result(1, {{"", 50}}, "")};
    sornak_session s;
    parakeet::merge_speaker_results(s, results);
    ASSERT_EQ(s.segments.size(), 5u);
    const std::vector<std::pair<std::string, int32_t>> want = {{"", 2}, {"a", 1}, {"b", 3}, {"c", 3}, {"d", 1}};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const SegmentEntry & g = s.segments[i];
        EXPECT_EQ(g.text, want[i].first);
        EXPECT_EQ(g.speaker, want[i].second);
        // Each segment holds one word and one token, so after renumbering every index equals the
        // segment's place in the merged order.
        EXPECT_EQ(g.first_token, static_cast<int32_t>(i));
        EXPECT_EQ(g.first_word, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[i].segment, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[i].word, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].segment, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(i));
    }
    // The empty segment stays in the list but adds no space to the text. The raw texts are joined
    // in the order of the results and not by time, and the empty one is skipped.
    EXPECT_EQ(s.text, "a b c d");
    EXPECT_EQ(s.raw_text, "raw0 raw2");
}

TEST(MultitalkerPieces, ReferenceBackgroundTakesTheFirstSlots) {
    // Slots 1 and 3 talk in frames 0 … 3; slot 0 talks in frames 2 and 3 but is not active.
    std::vector<float> probs(4 * kSpeakers, 0.0f);
    for (int f = 0; f < 4; ++f) {
        probs[static_cast<size_t>(f * kSpeakers + 1)] = 0.9f;
        probs[static_cast<size_t>(f * kSpeakers + 3)] = 0.9f;
    }
    for (int f : {2, 3}) probs[static_cast<size_t>(f * kSpeakers)] = 0.9f;
    const SpeakerActivity a{probs.data(), 4, kSpeakers};
    // Two slots are active, so the reference rule looks at slots 0 and 1, whoever is really
    // active. Slot 1 talks in all four frames, hence four ones for speaker 3.
    EXPECT_EQ(parakeet::reference_background(a, {1, 3}, 3, 0, 4, 0, 4), (std::vector<float>{1, 1, 1, 1}));
    // Speaker 1 is left out of its own background, so slot 0 remains. The window is 3 frames from
    // frame 1, where slot 0 gives 0, 1, 1.
    EXPECT_EQ(parakeet::reference_background(a, {1, 3}, 1, 0, 4, 1, 3), (std::vector<float>{0, 1, 1}));
    // Only slot 1 near frames 0 … 1 of a window where slot 3 is silent: A_c = 1, slot 0 alone.
    EXPECT_EQ(parakeet::reference_background(a, {1}, 3, 0, 2, 0, 4), (std::vector<float>{0, 0, 1, 1}));
    // Without the switch the background is the other active speakers' whole activity.
    EXPECT_EQ(a.background({1, 3}, 3), (std::vector<float>{1, 1, 1, 1}));
    // A speaker is never its own background, and slots 0 and 1 talk without being listed as
    // active, so nothing remains.
    EXPECT_EQ(a.background({3}, 3), (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace sornak::test
