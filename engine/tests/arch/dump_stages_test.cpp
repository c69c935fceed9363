// The stages a dumping run writes, per architecture: each tiny model runs once through the public
// calls with SORNAK_DUMP_DIR set (read once per process, so each run goes in a process started
// afresh), and every stage the architecture names for its dumps must be among the files written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/parakeet/stream_fixture.h"
#include "model/arch_ops.h"
#include "model/model.h"
#include "model/session.h"
#include "support/canary_fixture.h"
#include "support/canary_qwen_fixture.h"
#include "support/cohere_fixture.h"
#include "support/cpu_session.h"
#include "support/ecapa_fixture.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_writer.h"
#include "support/gigaam_fixture.h"
#include "support/granite5_ctc_fixture.h"
#include "support/granite_fixture.h"
#include "support/granite_nar_fixture.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/medasr_fixture.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/moss_fixture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/sensevoice_fixture.h"
#include "support/voxtral_realtime_fixture.h"
#include "support/voxtral_fixture.h"
#include "support/whisper_fixture.h"

namespace sornak::test {
namespace {

// Environment variable that carries the case name to the child process: the parameterised test
// sets it to a row's arch, and the probe looks that row up again in its own copy of the table.
constexpr const char * kCaseVariable = "SORNAK_TEST_DUMP_CASE";

using Writer = std::function<void(const std::string & path)>;

// One row of the table, used by both processes. The parent reads only arch and stages; the child
// uses write, n_samples and run to produce the dumps.
struct StageCase {
    // Serves as the test's name suffix, the lookup key in the child and the trace text. It must be
    // unique, since the probe exits after the first row that matches, so a second row of the same
    // name would never run.
    const char * arch;
    // Writes the tiny model file at the path it is given. It is called in the child only, so the
    // parent never builds a model.
    Writer write;
    // Length of the generated tone. The streamed helper takes 1600 samples as 0.1 s, so 16000 is
    // one second and 3200 is 0.2 s.
    int n_samples;
    // File names without their extension; each stands for a .f32 and a .json file. The list is a
    // lower bound: files written beyond it do not fail the test.
    std::vector<std::string> stages;
    // How the model runs; none: sornak_run on a CPU session. 0 when the run completed.
    std::function<int(const Writer & write, int n_samples)> run = {};
};

// A run ended by a decode budget or a loop guard has still computed every stage.
bool completed(sornak_status st) {
    // These three statuses count as success for the transcribing runs; any other one, an abort or
    // a refused input included, becomes a nonzero exit code of the child.
    return st == SORNAK_STATUS_OK || st == SORNAK_STATUS_OUTPUT_TRUNCATED || st == SORNAK_STATUS_OUTPUT_REPETITION;
}

// The audio through the descriptor's stream hooks in pieces of 0.1 s, then the finish.
int streamed(const Writer & write, int n_samples) {
    const CpuSession s = open_cpu_session(write);
    // Each step that can fail returns its own number, which becomes the child's exit code: 2 for
    // opening the model, 3 for begin, 4 for a feed, 5 for the finish. A failing parent test thus
    // shows how far the stream came.
    if (!s.session) return 2;
    const sornak_arch_ops & ops = *s.model->descriptor;
    if (ops.stream_begin(s.session.get(), nullptr, nullptr) != SORNAK_STATUS_OK) return 3;
    // The whole tone stays in one buffer that outlives the finish, and the feeds only pass
    // pointers into it.
    const std::vector<float> pcm = test_tone(n_samples);
    // One update record is reused for every feed and for the finish; its contents are not checked,
    // because only the dumps matter here.
    sornak_stream_update u = stream_update();
    // The min shortens the last piece when the length is no multiple of 1600: 16000 samples make
    // ten full pieces, while 4000 would make 1600, 1600 and 800. The streaming rows also name a
    // stage of chunk 1, so the audio must be long enough for a second chunk.
    for (int at = 0; at < n_samples; at += 1600)
        if (!completed(ops.stream_feed(s.session.get(), pcm.data() + at, std::min(1600, n_samples - at), &u))) return 4;
    return completed(ops.stream_finish(s.session.get(), &u)) ? 0 : 5;
}

// Two utterances of different lengths through the descriptor's batched run.
int batched(const Writer & write, int n_samples) {
    const CpuSession s = open_cpu_session(write);
    if (!s.session) return 2;
    // With 16000 samples the second utterance has 8000. The batched row expects one dump ending in
    // .b0 and one in .b1, so it needs both utterances.
    const std::vector<float> a = test_tone(n_samples), b = test_tone(n_samples / 2, 0.07f);
    // Only pointers are passed, so both vectors must live until the batched call returns; counts
    // holds the lengths in the same order.
    const float * pcm[2] = {a.data(), b.data()};
    const int counts[2] = {n_samples, n_samples / 2};
    return completed(s.model->descriptor->run_batch(s.session.get(), pcm, counts, 2, nullptr)) ? 0 : 3;
}

// The language of the audio through the model's language-identification hooks.
int identified(const Writer & write, int n_samples) {
    // Locals go in reverse order on return: first the session, then the model it points to, and
    // the directory with the model file last. Keep this order of declaration.
    const TempDir dir;
    const std::string path = dir.file("model.gguf");
    write(path);
    const auto l = load_path<sornak_model>(path);
    if (l.status != SORNAK_STATUS_OK) return 2;
    // Dereferenced without a check, so this helper fits only rows whose architecture provides
    // language-identification hooks.
    const sornak_langid_ops & ops = *l.model->descriptor->langid_ops;
    std::unique_ptr<sornak_langid_session> session(ops.session_new());
    // The session is filled in by hand here, before the run. It holds a plain pointer to the
    // model, which stays owned by the load result above.
    session->model = l.model.get();
    session->n_threads = 1;
    const std::vector<float> pcm = test_tone(n_samples);
    std::vector<float> logits;
    // Only a plain OK passes here; the truncated and repetition statuses that completed accepts
    // are not allowed for.
    return ops.run(session.get(), pcm.data(), n_samples, &logits) == SORNAK_STATUS_OK ? 0 : 3;
}

// Names the tests after their rows instead of numbering them. GoogleTest accepts only letters,
// digits and underscores here and wants no name twice, which limits what arch may contain.
std::string name_of(const testing::TestParamInfo<StageCase> & info) { return info.param.arch; }

const std::vector<StageCase> & cases() {
    // A static inside the function is built on first use, so the table does not depend on the
    // order in which globals are initialised, and the returned reference stays valid for the life
    // of the process.
    static const std::vector<StageCase> list = {
        {"whisper",
         [](const std::string & path) {
             // This row fills a writer and saves it itself, where the others call the fixture's
             // own write.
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
             // The same fixture as the row above with the head switched to CTC: the embedding,
             // LSTM and joint stages give way to the log-probabilities.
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
        {"parakeet_cache_aware_stream",
         [](const std::string & path) { write_stream_model(cache_aware_fixture(), path); },
         16000,
         {"stream.chunk.0.mel_in", "stream.chunk.0.cache_lc_in_0", "stream.chunk.0.cache_lt_in_0",
          "stream.chunk.0.enc_out", "stream.chunk.0.cache_lc_out_0", "stream.chunk.0.cache_lt_out_0",
          "stream.chunk.0.channel_len", "stream.chunk.1.enc_out"},
         streamed},
        {"parakeet_buffered_stream",
         [](const std::string & path) { write_stream_model(buffered_fixture(), path); },
         16000,
         {"stream.chunk.0.audio_in", "stream.chunk.0.enc.mel.in", "stream.chunk.0.enc.pre_encode.out",
          "stream.chunk.0.enc.block.0.ff1", "stream.chunk.0.enc.block.0.attn", "stream.chunk.0.enc.block.0.conv",
          "stream.chunk.0.enc.block.0.ff2", "stream.chunk.0.enc.block.0.out", "stream.chunk.0.enc.final",
          "stream.chunk.1.enc.final"},
         streamed},
        {"parakeet_batched",
         [](const std::string & path) { ParakeetFixture{}.write(path); },
         16000,
         {"dec.enc_out.b0", "dec.enc_out.b1"},
         batched},
        {"ecapa_tdnn",
         [](const std::string & path) { EcapaFixture{}.write(path); },
         3200,
         {"fe.mel", "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out", "enc.blk.1.out",
          "enc.blk.2.out", "enc.blk.3.out", "enc.mfa.out", "enc.asp.attn_logits", "enc.asp.out", "enc.emb",
          "cls.hidden", "cls.logits_raw"},
         identified},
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
             // The CTC variant of the row above: it expects the CTC logits and log-probabilities
             // in place of the encoded RNN-T stage.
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
        {"granite_speech_nar",
         [](const std::string & path) {
             // A BPE head that proposes a word, so that the projector and decoder run too.
             GraniteNarFixture f;
             // The class index is the token's id plus one, so a token with id 5 would be forced
             // through class 6. Passing the bare id would select the class of a different token.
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
    // The DISABLED_ prefix keeps this test out of ordinary runs, where the _Exit calls below would
    // end the whole test program. Without the variable every row is skipped and the exit code is
    // 1.
    const char * wanted = std::getenv(kCaseVariable);
    for (const StageCase & c : cases()) {
        // The null check must come first, as a std::string cannot be made from a null pointer. The
        // conversion makes this a comparison of text; two char pointers would compare by address.
        if (!wanted || c.arch != std::string(wanted)) continue;
        // _Exit passes the helper's code on unchanged, past GoogleTest's own result, and never
        // returns to the loop.
        if (c.run) std::_Exit(c.run(c.write, c.n_samples));
        const CpuSession s = open_cpu_session(c.write);
        // The same meaning as the 2 returned by the helpers: the model or its session could not be
        // opened.
        if (!s.session) std::_Exit(2);
        const std::vector<float> pcm = test_tone(c.n_samples);
        const sornak_status st = sornak_run(s.session.get(), pcm.data(), c.n_samples, nullptr);
        // Adding 10 keeps a run's status apart from the small codes used for the other failures: a
        // status of value 7 would exit with 17. _Exit also skips the destructors of the session
        // and model, so the dump files must be complete once the run returns.
        std::_Exit(completed(st) ? 0 : 10 + st);
    }
    // Reached only when no row matched. A nonzero code makes a wrong or absent case name fail in
    // the parent.
    std::_Exit(1);
}

// Holds no state of its own; it only hands each test its row, so every architecture gets its own
// child process and dump directory.
class ArchDumpStages : public testing::TestWithParam<StageCase> {};

TEST_P(ArchDumpStages, DumpingRunWritesEveryNamedStage) {
    const StageCase & c = GetParam();
    SCOPED_TRACE(c.arch);
    // A fresh directory for each row, so that whatever is found in it was written by this row's
    // child. It must outlive the checks below.
    const TempDir dumps;
    // The probe is named by a string, so renaming its suite or test means changing this text as
    // well; the compiler will not notice a mismatch.
    const IsolatedResult r = run_test_afresh({{"SORNAK_DUMP_DIR", dumps.path().string()}, {kCaseVariable, c.arch}},
                                             "ArchDumpStagesProbe.DISABLED_Probe");
    // Stops here if the child failed, since a list of missing stages would only hide the cause;
    // the child's output is shown instead.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::set<std::string> written;
    // Looks at the top level only and keeps bare file names, the form in which the stages are
    // compared.
    for (const auto & e : std::filesystem::directory_iterator(dumps.path()))
        written.insert(e.path().filename().string());
    // Names are matched whole: a file dec.logits_raw.gen0.f32 does not satisfy the stage
    // dec.logits_raw.
    for (const std::string & stage : c.stages) {
        // Only the presence of the files is tested, not their contents. EXPECT lets the loop go
        // on, so one run reports every missing stage.
        EXPECT_TRUE(written.count(stage + ".f32")) << stage;
        EXPECT_TRUE(written.count(stage + ".json")) << stage;
    }
}

// Makes one test per row, so a new architecture needs only a new entry in the table.
INSTANTIATE_TEST_SUITE_P(Architectures, ArchDumpStages, testing::ValuesIn(cases()), name_of);

}  // namespace
}  // namespace sornak::test
