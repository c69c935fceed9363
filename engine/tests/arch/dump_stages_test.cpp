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

#include "support/canary_fixture.h"
#include "support/canary_qwen_fixture.h"
#include "support/cohere_fixture.h"
#include "support/cpu_session.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_writer.h"
#include "support/gigaam_fixture.h"
#include "support/granite_fixture.h"
#include "support/isolated.h"
#include "support/medasr_fixture.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/moss_fixture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/voxtral_fixture.h"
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
          "enc.final", "dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw",
          "dec.logits", "dec.logits_raw.gen20"}},
        {"moonshine_streaming",
         [](const std::string & path) { MoonshineStreamingFixture{}.write(path); },
         16000,
         {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
          "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.block.0.out", "enc.final", "adapter.pos_emb",
          "adapter.out", "dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw",
          "dec.logits"}},
        {"parakeet",
         [](const std::string & path) { ParakeetFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
          "enc.block.0.ff2", "enc.block.0.out", "enc.final", "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0",
          "dec.lstm.0.c.0", "dec.joint.0"}},
        {"parakeet_ctc",
         [](const std::string & path) {
             ParakeetFixture f;
             f.head = ParakeetHead::kCtc;
             f.write(path);
         },
         16000,
         {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.out", "enc.final", "dec.enc_out", "dec.ctc.logprobs.0",
          "dec.ctc.logprobs"}},
        {"qwen3_asr",
         [](const std::string & path) { Qwen3AsrFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.subsample.out", "enc.pos_add.out", "enc.block.0.out", "enc.ln_post.out", "enc.proj.out",
          "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"}},
        {"canary_qwen",
         [](const std::string & path) { CanaryQwenFixture{}.write(path); },
         16000,
         {"enc.pre_encode.out", "enc.block.0.out", "enc.final", "perception.proj.out", "dec.audio_injected",
          "dec.block.0.out", "dec.out_before_head", "dec.logits_raw.gen0"}},
        {"canary",
         [](const std::string & path) { CanaryFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.final", "enc.native",
          "dec.layer.0.self_attn.out", "dec.layer.0.cross_attn.out", "dec.layer.0.ffn.out"}},
        {"cohere",
         [](const std::string & path) { CohereFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
          "enc_dec_proj.out", "dec.token_emb", "dec.pos_emb", "dec.embed_norm", "dec.block.0.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits"}},
        {"gigaam",
         [](const std::string & path) { GigaamFixture{}.write(path); },
         16000,
         {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.block.0.after_attn", "enc.block.0.after_conv",
          "enc.block.0.out", "enc.out", "rnnt.encoded", "dec.enc_out"}},
        {"gigaam_ctc",
         [](const std::string & path) {
             GigaamFixture f;
             f.head = GigaamHeadKind::kCtc;
             f.write(path);
         },
         16000,
         {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.block.0.out", "enc.out", "ctc.logits.raw",
          "ctc.log_probs", "dec.enc_out"}},
        {"medasr",
         [](const std::string & path) { MedAsrFixture{}.write(path); },
         16000,
         {"mel.in", "enc.subsampling.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
          "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.out_norm.out", "enc.ctc_logits",
          "dec.enc_out"}},
        {"funasr_nano",
         [](const std::string & path) { FunAsrNanoFixture{}.write(path); },
         16000,
         {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out",
          "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_norm.out", "adaptor.linear1.out",
          "adaptor.linear2.out", "adaptor.blocks.0.out", "adaptor.out", "dec.token_emb", "dec.inputs_embeds.with_audio",
          "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw.prefill",
          "dec.logits_raw.gen8"}},
        {"moss",
         [](const std::string & path) { MossFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.ln_post.out", "enc.merge.out", "enc.adaptor.out",
          "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"}},
        {"voxtral",
         [](const std::string & path) { VoxtralFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.block.0.out", "enc.out", "proj.out", "dec.token_emb", "dec.audio_injected",
          "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"}},
        {"granite",
         [](const std::string & path) { GraniteFixture{}.write(path); },
         16000,
         {"enc.mel.in", "enc.input_linear.out", "enc.block.0.out", "enc.out", "proj.qformer.out", "proj.out",
          "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"}},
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
