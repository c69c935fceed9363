// A whisper run's tensor dumps under SORNAK_DUMP_DIR (read once per process, so the run goes in a
// process started afresh): the encoder's stages, the first window's prompt pass through the
// decoder, and the logits of its 20th step, on the designed decoder whose answers are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/whisper_session.h"

namespace sornak::whisper {
namespace {

using Id = test::WhisperIds;

constexpr int32_t kH = 'h' - 'a', kI = 'i' - 'a';

// "hi" forever: every attempt runs to its token budget, well past the 20th step.
const std::map<int32_t, int32_t> kLoop = {{Id::kNoTimestamps, kH}, {kH, kI}, {kI, kH}};

TEST(WhisperDump, DISABLED_Probe) {
    const test::WhisperSession l = test::open_forced_whisper(kLoop);
    if (!l.session) std::_Exit(2);
    const test::WhisperRunSetup setup(
        [](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.temperature_increment = 0.0f; });
    const std::vector<float> pcm = test::test_tone(1600);
    const sornak_status st = sornak_run(l.session.get(), pcm.data(), 1600, &setup.params);
    std::_Exit(st == SORNAK_STATUS_OUTPUT_TRUNCATED ? 0 : 3);
}

int32_t argmax(const std::vector<float> & row) {
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

TEST(WhisperDump, TheFirstWindowDumpsItsPromptPassAndItsTwentiethStep) {
    const test::TempDir dumps;
    const test::IsolatedResult r =
        test::run_test_afresh({{"SORNAK_DUMP_DIR", dumps.path().string()}}, "WhisperDump.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto dumped = [&](const std::string & name) { return test::read_f32(dumps.path() / (name + ".f32")); };
    const test::WhisperSession l = test::open_forced_whisper(kLoop);
    ASSERT_TRUE(l.session);
    const int32_t V = l.m().hparams.decoder_vocab_size;

    // The prompt: start of transcript, English, transcribe, no timestamps.
    const size_t n = 4;
    const std::vector<float> logits = dumped("dec.logits");
    ASSERT_EQ(logits.size(), n * static_cast<size_t>(V));
    for (size_t row = 0; row < n; ++row) {  // log-probabilities: each row's exponentials sum to 1
        double sum = 0.0;
        for (int32_t v = 0; v < V; ++v) sum += std::exp(static_cast<double>(logits[row * V + static_cast<size_t>(v)]));
        EXPECT_NEAR(sum, 1.0, 1e-4) << row;
    }
    const std::vector<float> last(logits.end() - V, logits.end());
    EXPECT_EQ(argmax(last), kH);  // after no-timestamps
    EXPECT_EQ(dumped("dec.logits_raw").size(), logits.size());
    for (const char * name : {"dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.out_before_head"})
        EXPECT_EQ(dumped(name).size(), n * static_cast<size_t>(l.m().hparams.decoder_d_model)) << name;
    for (int32_t i = 0; i < l.m().hparams.decoder_n_layers; ++i)
        EXPECT_FALSE(dumped("dec.block." + std::to_string(i) + ".out").empty()) << i;
    EXPECT_NE(test::read_file(dumps.path() / "dec.block.0.out.json").find("\"decoder.block0.out\""), std::string::npos);

    // Step 19 (the 20th) feeds "i", which answers "h".
    const std::vector<float> gen20 = dumped("dec.logits_raw.gen20");
    ASSERT_EQ(gen20.size(), static_cast<size_t>(V));
    EXPECT_EQ(argmax(gen20), kH);
    EXPECT_NE(test::read_file(dumps.path() / "dec.logits_raw.gen20.json").find("decoder.logits_raw.gen20"),
              std::string::npos);
    // The encoder's stages, once.
    for (const char * name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.final"})
        EXPECT_FALSE(dumped(name).empty()) << name;
}

}  // namespace
}  // namespace sornak::whisper
