// The dictation worker's settings, its failures, and many holds in a row.
#include "hold/dictation_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <map>

#include "history/stats.h"
#include "support/dictation_fakes.h"
#include "support/tracked_arch.h"
#include "support/tracked_engine.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Each value is pasted into the JSON without added quotes, so a row can hold a number, a string or
// null. 8000 and 192000 come back unchanged, so both ends belong to the range, while 7999, 192001
// and anything not written as an integer, even 8000.0, give 16000.
TEST(DictationSettingsTest, SampleRateOnlyWithinTheSettingsRange) {
    const struct {
        const char * value;
        uint32_t rate;
    } cases[] = {
        {"16000", 16000},  {"8000", 8000},        {"192000", 192000}, {"44100", 44100},  {"7999", 16000},
        {"192001", 16000}, {"0", 16000},          {"-16000", 16000},  {"8000.0", 16000}, {"\"8000\"", 16000},
        {"null", 16000},   {"4294983296", 16000},  // 2^32 + 16000: its low 32 bits are no setting anyone made
    };
    for (const auto & c : cases)
        EXPECT_EQ(target_sample_rate(merge_config(AppConfig::parse(std::string(R"({"samplerate":)") + c.value + "}"))),
                  c.rate)
            << c.value;
    // This object skips merge_config, so target_sample_rate has to supply 16000 for a missing key
    // by itself.
    EXPECT_EQ(target_sample_rate(AppConfig::object()), 16000u);
}

// A missing or wrongly typed language becomes "en", but an empty one is kept as a value. A
// vocabulary of the wrong type gives an empty string, not the default list, and the 3 inside an
// array is dropped before the names are joined with ", ".
TEST(DictationSettingsTest, LanguageAndVocabulary) {
    const struct {
        const char * json;
        const char * language;
        const char * vocabulary;
    } cases[] = {
        {R"({})", "en", "GitHub, PyTorch"},
        {R"({"language": "", "vocabulary": ["GitHub", 3, "PyTorch"]})", "", "GitHub, PyTorch"},
        {R"({"language": 5, "vocabulary": "GitHub"})", "en", ""},
        {R"({"language": "de", "vocabulary": []})", "de", ""},
    };
    for (const auto & c : cases) {
        const RunArgs args = dictation_run_args(merge_config(AppConfig::parse(c.json)));
        EXPECT_EQ(args.language, c.language) << c.json;
        EXPECT_EQ(args.vocabulary, c.vocabulary) << c.json;
    }
}

using WorkerTest = test::HelloWorldEngineTest;

// Each row gets a fresh rig, arranges its fault before the key-down and makes a 500 ms hold. The
// checks below are shared: the bar shows the message, nothing is typed and no history file
// appears.
TEST_F(WorkerTest, FailuresEndTheHoldOnTheBar) {
    const std::string kSentence = "The speech model is missing. Press Retry in the Quorvel window to download it.";
    std::vector<float> with_nan = test::speech(1.0);
    // One NaN is enough for the engine to refuse the run, which is why that row arranges nothing
    // on the rig. The unchecked index needs speech(1.0) to return more than 8000 samples.
    with_nan[8000] = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char * what;
        std::function<void(test::DictationRig &)> arrange;
        std::string message;
        bool transcribing;  // the bar showed "transcribing" first
        std::vector<float> audio;
    } cases[] = {
        {"microphone stopped",
         [](auto & rig) { rig.capture.error = "the microphone stopped (unplugged); check it is plugged in"; },
         "mic error: the microphone stopped (unplugged); check it is plugged in", false, test::speech(1.0)},
        {"capture thread gone", [](auto & rig) { rig.capture.gone = true; }, "mic error: capture thread is gone", false,
         test::speech(1.0)},
        {"reply dropped", [](auto & rig) { rig.capture.drop_reply = true; },
         "mic error: capture thread dropped the reply", false, test::speech(1.0)},
        {"load failed",
         [&](auto & rig) {
             (void)rig.engine.engine.set(nullptr);
             (void)rig.engine.load_error.set(kSentence);
             // Progress of 25% is reported here as well, yet the row expects the load error, so
             // the error takes precedence over the download message.
             rig.download.report(50, 200);
         },
         kSentence, true, test::speech(1.0)},
        {"downloading",
         [](auto & rig) {
             (void)rig.engine.engine.set(nullptr);
             rig.download.report(50, 200);
         },
         "speech model downloading (25%)", true, test::speech(1.0)},
        {"download of unknown size",
         [](auto & rig) {
             (void)rig.engine.engine.set(nullptr);
             // A total of 0 must not end in a division by zero: the expected 300% is what 3 out of
             // 1 gives, and it is not capped at 100.
             rig.download.report(3, 0);
         },
         "speech model downloading (300%)", true, test::speech(1.0)},
        {"still loading", [](auto & rig) { (void)rig.engine.engine.set(nullptr); }, "model still loading", true,
         test::speech(1.0)},
        {"engine refused the audio", [](auto &) {},
         "transcribe failed: invalid argument: run: invalid argument (status 1)", true, with_nan},
        {"only filler words",
         [](auto & rig) { rig.write_config(R"({"strip_fillers": true, "filler_words": ["hello", "world"]})"); },
         "nothing heard", true, test::speech(1.0)},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto owned = new_rig();
        test::DictationRig & rig = *owned;
        c.arrange(rig);
        ::testing::internal::CaptureStderr();
        rig.holds.on_key_down();
        rig.capture.speak(c.audio);
        rig.scheduler.advance(500ms);
        rig.holds.on_key_up();
        rig.scheduler.settle();
        const Strings log = test::hotkey_lines(::testing::internal::GetCapturedStderr());

        // The microphone rows fail while the audio is being fetched, before the bar switches to
        // "transcribing"; the others fail after it.
        Strings phases{"recording"};
        if (c.transcribing) phases.push_back("transcribing");
        phases.push_back("error: " + c.message);
        EXPECT_EQ(rig.window.phases(), phases);
        EXPECT_EQ(rig.shell.event_names(), (Strings{"hold-started", "hold-ended"}));
        // too_short stays false because a failure is not a short hold, and report is null because
        // nothing reached the injector. There is no text field either, even for "nothing heard".
        EXPECT_EQ(rig.shell.payloads("hold-ended").at(0),
                  AppConfig::parse(R"({"held_ms":500,"too_short":false,"report":null})"));
        Strings lines{"[hotkey] " + c.message};
        // Among these rows only this one has a finished engine run, so the timing line comes
        // before the message. Both words are stripped as fillers, hence 0 chars, and the test
        // clock does not move during the run, hence 0ms.
        if (c.message == "nothing heard") lines.insert(lines.begin(), "[hotkey] 1.0s of audio -> 0 chars in 0ms");
        EXPECT_EQ(log, lines);
        EXPECT_FALSE(fs::exists(rig.history_file()));
        EXPECT_TRUE(rig.injector.injected.empty());

        rig.scheduler.advance(kResultShownFor);
        rig.scheduler.settle();
        // A failed load keeps dictation off: its sentence stays where idle would be.
        EXPECT_EQ(rig.window.phases().back(), c.message == kSentence ? "error: " + kSentence : "idle");
    }
}

// Storing the text and injecting it are independent: when typing fails, the dictation is still in
// history and in the totals, and when history cannot be written, the text is still typed.
TEST_F(WorkerTest, InjectionAndHistoryFailuresDoNotUndoEachOther) {
    {
        SCOPED_TRACE("injection failed");
        auto owned = new_rig();
        test::DictationRig & rig = *owned;
        rig.injector.error = "typing failed: no focus";
        rig.hold(test::speech(1.0), 500ms);
        EXPECT_EQ(rig.window.phases(), (Strings{"recording", "transcribing", "error: typing failed: no focus"}));
        EXPECT_EQ(rig.shell.event_names(), (Strings{"hold-started", "history-changed", "stats-changed", "hold-ended"}));
        const AppConfig ended = rig.shell.payloads("hold-ended").at(0);
        EXPECT_EQ(ended["report"]["ok"], false);
        EXPECT_EQ(ended["report"]["error"], "typing failed: no focus");
        EXPECT_EQ(ended["text"], "Hello world");
        EXPECT_NE(test::read_bytes(rig.history_file()).find("\"Hello world\""), std::string::npos);
        EXPECT_EQ(load_totals(rig.stats_file())->dictations, 1u);
    }
    {
        SCOPED_TRACE("history not writable");
        auto owned = new_rig();
        test::DictationRig & rig = *owned;
        // A directory in the file's place makes opening it for writing fail, even for a user whom
        // permission bits would not stop.
        fs::create_directory(rig.history_file());
        ::testing::internal::CaptureStderr();
        rig.hold(test::speech(1.0), 500ms);
        const Strings log = test::hotkey_lines(::testing::internal::GetCapturedStderr());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "[hotkey] history: history open: Is a directory");
        // stats-changed is absent along with history-changed, so a hold that could not be stored
        // announces no new totals either.
        EXPECT_EQ(rig.shell.event_names(), (Strings{"hold-started", "hold-ended"}));
        EXPECT_EQ(rig.shell.payloads("hold-ended").at(0)["report"]["ok"], true);
        EXPECT_EQ(rig.shell.payloads("hold-ended").at(0)["text"], "Hello world");
        EXPECT_EQ(rig.injector.injected.size(), 1u);
        EXPECT_EQ(rig.window.phases().back(), "done: Hello world");
    }
}

// The scripted engine answers with what it was given, so each hold's text tells its audio apart.
class EchoWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sornak::test::script().run = [](sornak_session * s, const float * samples, int n, const sornak_run_params *) {
            // 16000 samples of 0.1 become "n16000 a1000"; the tests expect a capital N because the
            // worker tidies the text afterwards. Rounding absorbs the error of storing 0.1 as a
            // float.
            sornak::test::fill_result(s, std::format("n{} a{}", n, std::lround(samples[0] * 10000)));
            return SORNAK_STATUS_OK;
        };
        ASSERT_TRUE(rig.engine.engine.set(test::tracked_engine(arch, rig.dir.path())));
    }

    // Declared before rig so that it is destroyed after it, since rig holds an engine built on
    // arch.
    sornak_bind::test::TrackedArch arch;
    test::DictationRig rig;
};

TEST_F(EchoWorkerTest, FiftyHoldsInQuickSuccessionEachGetTheirOwnAudio) {
    // Hold i: (16000 + 160 i) samples of the constant 0.1 + i / 10000, held 200 + i ms. Nothing
    // waits between the holds, so their workers overlap.
    constexpr int kHolds = 50;
    for (int i = 0; i < kHolds; ++i) {
        rig.holds.on_key_down();
        rig.capture.speak(std::vector<float>(16000 + 160 * i, 0.1f + static_cast<float>(i) / 10000));
        rig.scheduler.advance(std::chrono::milliseconds(200 + i));
        rig.holds.on_key_up();
    }
    rig.scheduler.settle();

    const auto ended = rig.shell.payloads("hold-ended");
    ASSERT_EQ(ended.size(), size_t{kHolds});
    std::map<int, std::string> text_of_hold;
    // The order of the results is not relied on: each is matched by held_ms minus 200, which
    // differs for every hold. Hold 3 lasts 203 ms and must yield "N16480 a1003".
    for (const auto & e : ended) text_of_hold[e["held_ms"].get<int>() - 200] = e.value("text", "");
    for (int i = 0; i < kHolds; ++i) EXPECT_EQ(text_of_hold[i], std::format("N{} a{}", 16000 + 160 * i, 1000 + i)) << i;
    const auto totals = load_totals(rig.stats_file());
    ASSERT_TRUE(totals.ok()) << totals.error();
    EXPECT_EQ(totals->dictations, uint64_t{kHolds});
    // The sample counts add up to 800000 + 160 * 1225 = 996000, which is 62.25 s at 16000 per
    // second; the tolerance covers rounding from summing fractions.
    EXPECT_NEAR(totals->audio_secs, (16000.0 * kHolds + 160.0 * kHolds * (kHolds - 1) / 2) / 16000, 1e-9);
    EXPECT_EQ(rig.injector.injected.size(), size_t{kHolds});
}

TEST_F(EchoWorkerTest, TheSplitShowsWhereTheWaitWent) {
    sornak::test::script().run = [this](sornak_session * s, const float *, int, const sornak_run_params *) {
        // The test clock moves only when told to, so advancing it inside the engine call charges
        // 40 ms to the engine stage alone; the injector does the same with 7 ms. The other stages
        // stay at 0.
        rig.scheduler.advance(40ms);
        sornak::test::fill_result(s, "text");
        return SORNAK_STATUS_OK;
    };
    rig.injector.while_injecting = [this] { rig.scheduler.advance(7ms); };
    ::testing::internal::CaptureStderr();
    rig.hold(std::vector<float>(16000, 0.1f), 500ms);
    EXPECT_EQ(
        test::hotkey_lines(::testing::internal::GetCapturedStderr()),
        (Strings{
            "[hotkey] 1.0s of audio -> 4 chars in 40ms",
            "[hotkey] split: stop 0ms, resample/trim 0ms, engine 40ms, clean-up 0ms, history 0ms, injection 7ms"}));
}

TEST_F(EchoWorkerTest, AudioIsResampledToTheConfiguredRateWithinRange) {
    const struct {
        const char * samplerate;
        int samples;
    } cases[] = {{"8000", 8000}, {"192001", 16000}, {"100000000000", 16000}, {"8000.5", 16000}};
    // Each hold then speaks one second of audio, so the sample count that reaches the engine
    // equals the target rate.
    rig.capture.rate = 48000;
    for (const auto & c : cases) {
        rig.write_config(std::string(R"({"samplerate": )") + c.samplerate + "}");
        rig.hold(std::vector<float>(48000, 0.1f), 500ms);
        const auto text = rig.shell.payloads("hold-ended").back().value("text", "");
        EXPECT_EQ(text.substr(0, text.find(' ')), "N" + std::to_string(c.samples)) << c.samplerate;
    }
}

}  // namespace
}  // namespace quorvel
