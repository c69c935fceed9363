// The detector's dumps under SORNAK_DUMP_DIR (read once per process, so the stream runs in a
// process of its own): what a reset writes after a stream, its shapes and values, nothing from a
// call that was aborted, and nothing from a second reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "arch/silero_vad/vad_harness.h"
#include "support/backend.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/silero_fixture.h"

namespace sornak::silero_vad {
namespace {

namespace fs = std::filesystem;

using harness::VadStream;
using sornak::test::SileroFixture;

const std::string kRef = std::string(SORNAK_TEST_PYTHON_DIR) + "/silero_vad_ref.py";
// The first dimension of each dumped array, and the number of frames the parent test runs again
// for comparison.
constexpr int kFrames = 10;

// Lets the first block of a call through and stops before the second.
int stop_second(void * calls) { return ++*static_cast<int *>(calls) >= 2 ? 1 : 0; }

// Ten frames, an aborted call, a reset that dumps (its files moved to "first/"), then a second
// reset that must write nothing.
TEST(SileroVadDump, DISABLED_Probe) {
    // Disabled, so a normal run of the suite skips it; the test below starts it by name in a new
    // process with both variables set. Each way to fail has its own exit code, 2 to 6, because the
    // parent sees just that code and the output. _Exit leaves without running destructors, so the
    // files on disk are those the two resets wrote.
    const char * path = std::getenv("SORNAK_TEST_VAD_MODEL");
    const char * dumps = std::getenv("SORNAK_DUMP_DIR");
    if (!path || !dumps) std::_Exit(2);
    const harness::Loaded l = sornak::test::load_path<Model>(path);
    if (l.status != SORNAK_STATUS_OK) std::_Exit(3);
    // The parent calls this with the same arguments to get the same samples.
    const std::vector<float> pcm = harness::stream_audio(300, 512, 21);
    VadStream stream(l.model.get());
    stream.process(pcm, 0, kFrames);
    // The counter outlives the call that uses it. The callback returns 0 at the first check and 1
    // at the second, so the call is stopped after work has been done. If that work reached the
    // dump, the first dimension would exceed 10.
    int calls = 0;
    stream.session()->abort_callback = stop_second;
    stream.session()->abort_user_data = &calls;
    sornak_status st = SORNAK_STATUS_OK;
    stream.process(pcm, 0, 300, &st);
    if (st != SORNAK_STATUS_ABORTED) std::_Exit(4);
    stream.reset();
    const fs::path first = fs::path(dumps) / "first";
    fs::create_directory(first);
    // Moving the files away empties the top level apart from "first" itself, which is skipped
    // because it lies in the directory being listed. After the second reset, any other entry there
    // must be new.
    for (const auto & entry : fs::directory_iterator(dumps))
        if (entry.path() != first) fs::rename(entry.path(), first / entry.path().filename());
    stream.reset();
    for (const auto & entry : fs::directory_iterator(dumps))
        if (entry.path() != first) std::_Exit(5);
    std::_Exit(::testing::Test::HasFailure() ? 6 : 0);
}

TEST(SileroVadDump, AResetWritesTheStreamsStagesWithTheirShapes) {
    const sornak::test::TempDir dir, dumps;
    const SileroFixture f;
    const std::string path = dir.file("vad.gguf");
    f.write_gguf(path);
    const sornak::test::IsolatedResult r = sornak::test::run_test_afresh(
        {{"SORNAK_DUMP_DIR", dumps.path().string()}, {"SORNAK_TEST_VAD_MODEL", path}}, "SileroVadDump.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const fs::path first = dumps.path() / "first";
    const auto dumped = [&](const std::string & name) { return sornak::test::read_f32(first / (name + ".f32")); };
    const auto json = [&](const std::string & name) { return sornak::test::read_file(first / (name + ".json")); };
    struct Expected {
        std::string name, shape, stage;
    };
    // The middle figures follow the encoder: 256 / 2 + 1 = 129 bins over 4 STFT frames, then
    // strides 1, 2, 2, 1 take the 4 steps to 4, 2, 1 and 1. The decoder works on one step per
    // frame, so its arrays have no time dimension.
    const std::vector<Expected> expected = {
        {"fe.stft_mag", "[10, 4, 129]", "encoder"}, {"enc.0.out", "[10, 4, 128]", "encoder"},
        {"enc.1.out", "[10, 2, 64]", "encoder"},    {"enc.2.out", "[10, 1, 64]", "encoder"},
        {"enc.3.out", "[10, 1, 128]", "encoder"},   {"dec.lstm_h", "[10, 128]", "decoder"},
        {"dec.lstm_c", "[10, 128]", "decoder"},     {"vad.probs", "[10]", "decoder"},
    };
    for (const Expected & e : expected) {
        const std::string text = json(e.name);
        EXPECT_NE(text.find("\"shape\": " + e.shape), std::string::npos) << text;
        EXPECT_NE(text.find("\"stage\": \"" + e.stage + "\""), std::string::npos) << text;
    }

    const harness::Loaded l = sornak::test::load_path<Model>(path);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = harness::stream_audio(300, 512, 21);
    VadStream stream(l.model.get());
    // Compared exactly: this process runs the ten frames without an abort or a dump, so neither
    // may change a single probability.
    EXPECT_EQ(dumped("vad.probs"), stream.process(pcm, 0, kFrames));

    auto in = harness::weight_arrays(f);
    // The reference gets the whole stream but is asked for 10 frames, matching what the probe ran
    // before its aborted call.
    in["pcm"] = sornak::test::Array{{static_cast<int64_t>(pcm.size())}, pcm};
    const auto ref = sornak::test::run_numpy(
        "hp = {'n_fft': 256, 'hop': 128, 'frame': 512, 'context': 64, 'reflect': 64, 'strides': [1, 2, 2, 1], "
        "'hidden': 128}\n"
        "p, h, c, mag = ref.probabilities(inputs, hp, inputs['pcm'], 10)\n"
        "outputs['h'] = h\noutputs['c'] = c\noutputs['mag'] = mag\n",
        in, kRef);
    sornak::test::expect_close(dumped("fe.stft_mag"), ref.at("mag").data, 1e-5f, 1e-5f, "fe.stft_mag");
    sornak::test::expect_close(dumped("dec.lstm_h"), ref.at("h").data, 2e-6f, 0.0f, "dec.lstm_h");
    sornak::test::expect_close(dumped("dec.lstm_c"), ref.at("c").data, 2e-6f, 0.0f, "dec.lstm_c");
    // The last encoder output is checked for size alone, 10 × 128 = 1280 values; its effect shows
    // in the LSTM states compared above.
    EXPECT_EQ(dumped("enc.3.out").size(), size_t{kFrames} * 128);
}

}  // namespace
}  // namespace sornak::silero_vad
