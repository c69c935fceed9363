// The stages a dumping run writes, per architecture: each tiny model runs once through the public
// calls with SORNAK_DUMP_DIR set (read once per process, so each run goes in a process started
// afresh), and every stage the architecture names for its dumps must be among the files written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/canary_qwen_fixture.h"
#include "support/cpu_session.h"
#include "support/gguf_writer.h"
#include "support/granite_nar_fixture.h"
#include "support/granite5_ctc_fixture.h"
#include "support/isolated.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/sensevoice_fixture.h"
#include "support/voxtral_realtime_fixture.h"
#include "support/whisper_fixture.h"

namespace sornak::test {
namespace {

constexpr const char * kCaseVariable = "SORNAK_TEST_DUMP_CASE";

struct StageCase {
    const char * arch;
    std::function<void(const std::string & path)> write;
    int n_samples;
    std::vector<std::string> stages;
};

std::string name_of(const testing::TestParamInfo<StageCase> & info) { return info.param.arch; }

const std::vector<StageCase> & cases() {
    static const std::vector<StageCase> list = {
        {"whisper",
         [](const std::string & path) {
             GgufWriter w;
             WhisperFixture{}.fill(w);
             w.write(path);
         },
         3200,
         {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out", "enc.block.0.out",
          "enc.final", "dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits"}},
        {"moonshine",
         [](const std::string & path) { MoonshineFixture{}.write(path); },
         16000,
         {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out", "enc.block.0.out",
          "enc.final"}},
        {"moonshine_streaming",
         [](const std::string & path) { MoonshineStreamingFixture{}.write(path); },
         16000,
         {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
          "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.final", "adapter.pos_emb", "adapter.out"}},
        {"parakeet",
         [](const std::string & path) { ParakeetFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
          "enc.block.0.ff2", "enc.block.0.out", "enc.final", "dec.enc_out"}},
        {"qwen3_asr",
         [](const std::string & path) { Qwen3AsrFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.subsample.out", "enc.pos_add.out", "enc.block.0.out", "enc.ln_post.out", "enc.proj.out",
          "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"}},
        {"voxtral_realtime",
         [](const std::string & path) { VoxtralRealtimeFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.out", "proj.out", "dec.token_emb",
          "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}},
        {"canary_qwen",
         [](const std::string & path) { CanaryQwenFixture{}.write(path); },
         16000,
         {"enc.pre_encode.out", "enc.block.0.out", "enc.final", "perception.proj.out", "dec.audio_injected",
          "dec.block.0.out", "dec.out_before_head", "dec.logits_raw.gen0"}},
        {"granite_speech_nar",
         [](const std::string & path) {
             // A BPE head that proposes a word, so that the projector and decoder run too.
             GraniteNarFixture f;
             f.constant_bpe_class(GraniteNarFixture::id(" hello") + 1);
             f.write(path);
         },
         16000,
         {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
          "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out",
          "enc.ctc_logits", "enc.bpe_pooled", "proj.qformer.out", "proj.out", "dec.flat_embeds", "dec.text_logits"}},
        {"granite_speech5_ctc",
         [](const std::string & path) { Granite5CtcFixture{}.write(path); },
         16000,
         {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.1.post_attn", "enc.block.2.post_conv",
          "enc.block.2.post_ff2", "enc.block.2.out", "enc.ctc.mid_logits", "enc.ctc.mid_injection", "dec.ctc_logits"}},
        {"sensevoice",
         [](const std::string & path) { SenseVoiceFixture{}.write(path); },
         16000,
         {"frontend.in", "enc.prefix.lid_emb", "enc.prefix.event_emo_emb", "enc.prefix.textnorm_emb",
          "enc.input.with_prefix", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out", "enc.encoders.1.out",
          "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_encoders.1.out", "enc.tp_norm.out", "ctc.logits.raw",
          "ctc.log_probs"}},
    };
    return list;
}

// Runs the case named by the case variable once, dumping; reports through its exit code.
TEST(ArchDumpStagesProbe, DISABLED_Probe) {
    const char * wanted = std::getenv(kCaseVariable);
    for (const StageCase & c : cases()) {
        if (!wanted || c.arch != std::string(wanted)) continue;
        const CpuSession s = open_cpu_session(c.write);
        if (!s.session) std::_Exit(2);
        const std::vector<float> pcm = test_tone(c.n_samples);
        const sornak_status st = sornak_run(s.session.get(), pcm.data(), c.n_samples, nullptr);
        // Drawn weights may run a decode to its budget or into a loop: the run is complete either way.
        const bool ran =
            st == SORNAK_STATUS_OK || st == SORNAK_STATUS_OUTPUT_TRUNCATED || st == SORNAK_STATUS_OUTPUT_REPETITION;
        std::_Exit(ran ? 0 : 10 + st);
    }
    std::_Exit(1);
}

class ArchDumpStages : public testing::TestWithParam<StageCase> {};

TEST_P(ArchDumpStages, DumpingRunWritesEveryNamedStage) {
    const StageCase & c = GetParam();
    SCOPED_TRACE(c.arch);
    const TempDir dumps;
    const IsolatedResult r = run_test_afresh({{"SORNAK_DUMP_DIR", dumps.path().string()}, {kCaseVariable, c.arch}},
                                             "ArchDumpStagesProbe.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::set<std::string> written;
    for (const auto & e : std::filesystem::directory_iterator(dumps.path()))
        written.insert(e.path().filename().string());
    for (const std::string & stage : c.stages) {
        EXPECT_TRUE(written.count(stage + ".f32")) << stage;
        EXPECT_TRUE(written.count(stage + ".json")) << stage;
    }
}

INSTANTIATE_TEST_SUITE_P(Architectures, ArchDumpStages, testing::ValuesIn(cases()), name_of);

}  // namespace
}  // namespace sornak::test
