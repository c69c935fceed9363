// Parakeet models end to end through the public API: load, session, run, getters. Heads forced to
// known choices check texts, tokens, words, segment times and hidden-token filtering; a random
// model's encoder is checked stage by stage (through the tensor dumps) against a numpy forward
// pass, with identical greedy tokens; and the run's guards (abort, non-finite samples).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/forced_head.h"
#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/utterance.h"
#include "model/session.h"
#include "sornak.h"
#include "support/files.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

extern "C" char ** environ;

namespace sornak::test {
namespace {

using parakeet::ParakeetModel;
using parakeet::ParakeetSession;
using parakeet::SpeakerSupervision;

const std::string kFastConformerRef = SORNAK_TEST_PYTHON_DIR "/fastconformer_ref.py";

struct Token {
    int32_t id;
    int64_t t0, t1;
};
struct Word {
    std::string text;
    int64_t t0, t1;
};

std::vector<Token> tokens_of(const sornak_session * s) {
    std::vector<Token> out;
    for (int i = 0; i < sornak_n_tokens(s); ++i) {
        sornak_token t;
        sornak_token_init(&t);
        EXPECT_EQ(sornak_get_token(s, i, &t), SORNAK_STATUS_OK);
        out.push_back({t.id, t.t0_ms, t.t1_ms});
    }
    return out;
}

std::vector<Word> words_of(const sornak_session * s) {
    std::vector<Word> out;
    for (int i = 0; i < sornak_n_words(s); ++i) {
        sornak_word w;
        sornak_word_init(&w);
        EXPECT_EQ(sornak_get_word(s, i, &w), SORNAK_STATUS_OK);
        out.push_back({w.text ? w.text : "", w.t0_ms, w.t1_ms});
    }
    return out;
}

class UtteranceTest : public ::testing::Test {
  protected:
    std::string write(const ParakeetFixture & f, const std::string & name) {
        const std::string path = dir_.file(name);
        f.write(path);
        return path;
    }
    std::string write_forced(ParakeetFixture f, const ForcedScript & script, const std::string & name) {
        const std::string path = dir_.file(name);
        ForcedHead(f, script).write(path);
        return path;
    }
    TempDir dir_;
};

TEST_F(UtteranceTest, ForcedHeadsGiveKnownTextTokensWordsAndTimes) {
    const ForcedScript spelled{4, {{4, 1}, {1, 2}, {2, 3}}};  // <en-US> ▁hel lo ▁world, then blanks
    const ForcedScript constant{5, {{5, 5}}};                 // ▁a on every step
    const ForcedScript silent{kBlank, {}};
    std::vector<Token> every_frame;
    std::vector<Word> every_word;
    std::string a13;
    for (int i = 0; i < 13; ++i) {
        every_frame.push_back({5, 80 * i, 80 * (i + 1)});
        every_word.push_back({"a", 80 * i, 80 * (i + 1)});
        a13 += i ? " a" : "a";
    }
    struct Case {
        const char * what;
        ParakeetHead head;
        ForcedScript script;
        std::string text, raw;
        std::vector<Token> tokens;
        std::vector<Word> words;
    };
    const Case cases[] = {
        // One token per frame (duration 1); the locale tag at frame 0 is hidden.
        {"TDT spelling two words",
         ParakeetHead::kTdt,
         spelled,
         "hello world",
         "<en-US> hello world",
         {{1, 80, 160}, {2, 160, 240}, {3, 240, 320}},
         {{"hello", 80, 240}, {"world", 240, 320}}},
        {"TDT constant token", ParakeetHead::kTdt, constant, a13, " " + a13, every_frame, every_word},
        {"TDT all blank", ParakeetHead::kTdt, silent, "", "", {}, {}},
        // RNN-T stays on frame 0 while it emits.
        {"RNN-T spelling two words",
         ParakeetHead::kRnnt,
         spelled,
         "hello world",
         "<en-US> hello world",
         {{1, 0, 80}, {2, 0, 80}, {3, 0, 80}},
         {{"hello", 0, 80}, {"world", 0, 80}}},
        // CTC collapses the repeats of one class into one token.
        {"CTC constant token", ParakeetHead::kCtc, constant, "a", " a", {{5, 0, 80}}, {{"a", 0, 80}}},
        {"CTC all blank", ParakeetHead::kCtc, silent, "", "", {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Loaded m(write_forced(forced_fixture(c.head), c.script, "forced.gguf"));
        ASSERT_TRUE(m.session);
        ASSERT_EQ(m.run(noise(16000)), SORNAK_STATUS_OK);
        const sornak_session * s = m.session.get();
        EXPECT_STREQ(sornak_full_text(s), c.text.c_str());
        EXPECT_STREQ(sornak_raw_text(s), c.raw.c_str());
        const auto tokens = tokens_of(s);
        ASSERT_EQ(tokens.size(), c.tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].id, c.tokens[i].id) << i;
            EXPECT_EQ(tokens[i].t0, c.tokens[i].t0) << i;
            EXPECT_EQ(tokens[i].t1, c.tokens[i].t1) << i;
        }
        const auto words = words_of(s);
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << i;
            EXPECT_EQ(words[i].t0, c.words[i].t0) << i;
            EXPECT_EQ(words[i].t1, c.words[i].t1) << i;
        }
        if (c.tokens.empty()) {
            EXPECT_EQ(sornak_n_segments(s), 0);
            EXPECT_EQ(sornak_returned_timestamp_kind(s), 0);
            continue;
        }
        ASSERT_EQ(sornak_n_segments(s), 1);
        sornak_segment seg;
        sornak_segment_init(&seg);
        ASSERT_EQ(sornak_get_segment(s, 0, &seg), SORNAK_STATUS_OK);
        EXPECT_STREQ(seg.text, c.text.c_str());
        EXPECT_EQ(seg.t0_ms, c.tokens.front().t0);
        EXPECT_EQ(seg.t1_ms, c.tokens.back().t1);
        EXPECT_EQ(seg.n_words, static_cast<int>(c.words.size()));
        EXPECT_EQ(seg.n_tokens, static_cast<int>(c.tokens.size()));
        EXPECT_EQ(sornak_returned_timestamp_kind(s), SORNAK_TIMESTAMPS_TOKEN);
    }
}

TEST_F(UtteranceTest, RunParametersShapeTheResult) {
    Loaded m(write_forced(forced_fixture(ParakeetHead::kTdt), {4, {{4, 1}, {1, 2}, {2, 3}}}, "spelled.gguf"));
    ASSERT_TRUE(m.session);
    const sornak_session * s = m.session.get();
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.keep_special_tokens = true;
    ASSERT_EQ(m.run(noise(16000), &p), SORNAK_STATUS_OK);
    ASSERT_EQ(sornak_n_tokens(s), 4);
    sornak_token t;
    sornak_token_init(&t);
    ASSERT_EQ(sornak_get_token(s, 0, &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.id, 4);
    EXPECT_STREQ(t.text, "<en-US>");
    EXPECT_STREQ(sornak_full_text(s), "<en-US> hello world");

    p.keep_special_tokens = false;
    p.timestamps = SORNAK_TIMESTAMPS_NONE;
    ASSERT_EQ(m.run(noise(16000), &p), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(s), "hello world");
    EXPECT_EQ(sornak_n_tokens(s), 0);
    EXPECT_EQ(sornak_n_words(s), 0);
    ASSERT_EQ(sornak_n_segments(s), 1);
    sornak_segment seg;
    sornak_segment_init(&seg);
    ASSERT_EQ(sornak_get_segment(s, 0, &seg), SORNAK_STATUS_OK);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(sornak_returned_timestamp_kind(s), SORNAK_TIMESTAMPS_NONE);
}

TEST_F(UtteranceTest, LengthMaskingDecodesOnlyTheValidFrames) {
    // 15 360 samples: 97 mel frames and 13 encoder frames, but 96 valid mel frames give 12.
    for (const bool masking : {false, true}) {
        SCOPED_TRACE(masking ? "kestrel" : "none");
        ParakeetFixture f = forced_fixture(ParakeetHead::kTdt);
        if (masking) f.length_masking = "kestrel";
        Loaded m(write_forced(f, {5, {{5, 5}}}, "constant.gguf"));
        ASSERT_TRUE(m.session);
        ASSERT_EQ(m.run(noise(15360)), SORNAK_STATUS_OK);
        EXPECT_EQ(sornak_n_tokens(m.session.get()), masking ? 12 : 13);
    }
}

TEST_F(UtteranceTest, WarmUpLengthsRun) {
    Loaded m(write(ParakeetFixture{}, "random.gguf"), 4);
    ASSERT_TRUE(m.session);
    for (const int seconds : {1, 4, 10, 20}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(m.run(noise(16000 * seconds, static_cast<uint64_t>(seconds))), SORNAK_STATUS_OK);
        sornak_timings t;
        sornak_timings_init(&t);
        ASSERT_EQ(sornak_get_timings(m.session.get(), &t), SORNAK_STATUS_OK);
        EXPECT_GT(t.encode_ms, 0.0f);
    }
}

// Quantised files keep their convolutions in F16; every product of the pre-encode must still find
// a back end that computes it.
TEST_F(UtteranceTest, QuantisedModelWithF16ConvolutionsRuns) {
    Loaded m(write(ParakeetFixture::quantised(), "quantised.gguf"), 4);
    ASSERT_TRUE(m.session);
    EXPECT_EQ(m.run(noise(16000, 1)), SORNAK_STATUS_OK);
}

TEST_F(UtteranceTest, AbortAndNonFiniteSamplesStopBeforeAnyWork) {
    Loaded m(write_forced(forced_fixture(ParakeetHead::kTdt), {5, {{5, 5}}}, "constant.gguf"));
    ASSERT_TRUE(m.session);
    sornak_session * s = m.session.get();
    ASSERT_EQ(m.run(noise(16000)), SORNAK_STATUS_OK);
    ASSERT_EQ(sornak_n_tokens(s), 13);

    // A non-finite sample is refused and the previous result stays readable.
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> pcm = noise(16000);
        pcm.back() = bad;
        EXPECT_EQ(m.run(pcm), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(sornak_n_tokens(s), 13);
    }

    // The abort callback is asked once, before the features; the result is then empty.
    int asked = 0;
    s->abort_user_data = &asked;
    s->abort_callback = [](void * user) {
        ++*static_cast<int *>(user);
        return 1;
    };
    EXPECT_EQ(m.run(noise(16000)), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(sornak_n_tokens(s), 0);
    EXPECT_STREQ(sornak_full_text(s), "");
    sornak_timings t;
    sornak_timings_init(&t);
    ASSERT_EQ(sornak_get_timings(s, &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.frontend_ms, 0.0f);

    s->abort_callback = [](void *) { return 0; };
    EXPECT_EQ(m.run(noise(16000)), SORNAK_STATUS_OK);
    EXPECT_EQ(sornak_n_tokens(s), 13);
}

ParakeetSession & parakeet_session(const Loaded & m) { return m.parakeet_session(); }
const ParakeetModel & parakeet_model(const Loaded & m) { return m.parakeet_model(); }

TEST_F(UtteranceTest, PromptLanguagePicksThePromptRow) {
    // Model A: en -> 0, de -> 1, auto 2. Model B, same weights: en -> 0, de -> 1, xx -> 2, no auto.
    ParakeetFixture f;
    f.num_prompts = 3;
    const std::string a = dir_.file("prompt_a.gguf"), b = dir_.file("prompt_b.gguf");
    {
        GgufWriter w;
        f.fill(w);
        w.u32("stt.parakeet.prompt.auto_id", 2);
        w.write(a);
    }
    f.prompt_locales = {"en", "de", "xx"};
    f.prompt_indices = {0, 1, 2};
    f.write(b);
    Loaded ma(a), mb(b);
    ASSERT_TRUE(ma.session && mb.session);
    const std::vector<float> pcm = noise(16000);
    const auto output = [&](const Loaded & m, const char * language) {
        sornak_run_params p;
        sornak_run_params_init(&p);
        p.language = language;
        EXPECT_EQ(m.run(pcm, &p), SORNAK_STATUS_OK) << (language ? language : "<null>");
        return parakeet_session(m).enc_out_host;
    };
    const std::vector<float> automatic = output(ma, nullptr), en = output(ma, "en"), xx = output(mb, "xx");
    ASSERT_FALSE(automatic.empty());
    EXPECT_EQ(automatic, xx);
    EXPECT_NE(automatic, en);
    EXPECT_EQ(output(mb, nullptr), output(mb, "en"));  // no auto id: the first dictionary entry

    LogCapture log;
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "fr";
    EXPECT_EQ(ma.run(pcm, &p), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet run: language \"fr\" not in prompt dictionary"));
    EXPECT_EQ(sornak_n_tokens(ma.session.get()), 0);
}

TEST_F(UtteranceTest, SpeakerSupervision) {
    const std::vector<float> pcm = noise(16000);
    {
        // Mode 0: mel frames of inactive encoder frames are zeroed, exact zeros become zero_value.
        Loaded m(write(ParakeetFixture{}, "plain.gguf"));
        ASSERT_TRUE(m.session);
        ASSERT_EQ(m.run(pcm), SORNAK_STATUS_OK);
        const std::vector<float> plain = parakeet_session(m).features;
        SpeakerSupervision sup;
        sup.mode = 0;
        sup.threshold = 0.5f;
        sup.speaker_activity = {0.9f, 0.1f, 0.9f, 0.5f};  // encoder frames 4 on count as inactive
        ParakeetSession & s = parakeet_session(m);
        ASSERT_EQ(parakeet::run_utterance(s, parakeet_model(m), pcm.data(), 16000, nullptr, &sup), SORNAK_STATUS_OK);
        ASSERT_EQ(s.features.size(), plain.size());
        const size_t frames = plain.size() / static_cast<size_t>(ParakeetFixture{}.num_mels);
        for (size_t i = 0; i < plain.size(); ++i) {
            const size_t w = (i % frames) / 8;
            const bool active = w == 0 || w == 2;
            const float want = plain[i] == 0.0f ? sup.zero_value : active ? plain[i] : 0.0f;
            ASSERT_EQ(s.features[i], want) << i;
        }
        // Mode 1 needs speaker kernels.
        sup.mode = 1;
        LogCapture log;
        EXPECT_EQ(parakeet::run_utterance(s, parakeet_model(m), pcm.data(), 16000, nullptr, &sup),
                  SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("parakeet run: speaker supervision requested but model has no spk kernel"));
    }
    // Mode 1 on a model with kernels: only the kept frames (in range) are encoded and decoded.
    ParakeetFixture f;
    f.spk_kernel_layers = {0};
    f.add_bg_spk_kernel = true;
    Loaded m(write(f, "kernels.gguf"));
    ASSERT_TRUE(m.session);
    SpeakerSupervision sup;
    sup.mode = 1;
    sup.speaker_activity.assign(13, 1.0f);
    sup.background_activity.assign(13, 0.0f);
    sup.keep_frames = {0, 2, 3, 5, 99, -1, 12};
    ParakeetSession & s = parakeet_session(m);
    ASSERT_EQ(parakeet::run_utterance(s, parakeet_model(m), pcm.data(), 16000, nullptr, &sup), SORNAK_STATUS_OK);
    EXPECT_EQ(s.enc_out_host.size(), static_cast<size_t>(5 * f.d_model));
}

TEST_F(UtteranceTest, StreamDecoderResetsToZeros) {
    ParakeetFixture f;
    f.predictor_layers = 2;
    f.predictor_hidden = 12;
    Loaded m(write(f, "two_layers.gguf"));
    ASSERT_TRUE(m.session);
    ParakeetSession & s = parakeet_session(m);
    s.stream_state.h.assign(1, std::vector<float>(3, 1.0f));
    s.stream_last_token = 7;
    s.stream_frame_offset = 40;
    parakeet::reset_stream_decoder(s, parakeet_model(m));
    ASSERT_EQ(s.stream_state.h.size(), 2u);
    ASSERT_EQ(s.stream_state.c.size(), 2u);
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(s.stream_state.h[l], std::vector<float>(12, 0.0f));
        EXPECT_EQ(s.stream_state.c[l], std::vector<float>(12, 0.0f));
    }
    EXPECT_EQ(s.stream_last_token, -1);
    EXPECT_EQ(s.stream_frame_offset, 0);
    EXPECT_EQ(s.stream_decoder_ready, 1);
}

// ---- The encoder against numpy, through the dumps of a run in a child process ----

std::string py_list(const std::vector<int32_t> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// The dumping run happens in a fresh process (the dump switch is read once per process, and a
// forked child could not use the parent's compute thread pool): this test binary again, with only
// the helper test below, which runs when the environment names a model.
constexpr const char * kChildModel = "SORNAK_TEST_DUMP_MODEL";
constexpr const char * kChildSamples = "SORNAK_TEST_DUMP_SAMPLES";
constexpr const char * kChildIds = "SORNAK_TEST_DUMP_IDS";

TEST(EncoderDumpChild, RunsOnlyForTheDumpTests) {
    const char * model = std::getenv(kChildModel);
    if (!model) GTEST_SKIP() << "run by the encoder dump tests";
    Loaded m(model);
    ASSERT_TRUE(m.session);
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.keep_special_tokens = true;
    ASSERT_EQ(m.run(noise(std::atoi(std::getenv(kChildSamples))), &p), SORNAK_STATUS_OK);
    std::ofstream out(std::getenv(kChildIds));
    for (const Token & t : tokens_of(m.session.get())) out << t.id << "\n";
}

// Runs this binary with one test filter and extra environment; returns its exit status, its output
// in `log`.
int run_self(const std::string & filter, const std::map<std::string, std::string> & env, const std::string & log) {
    std::vector<std::string> env_list;
    for (char ** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) env_list.push_back(entry);
    }
    for (const auto & [k, v] : env) env_list.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto & e : env_list) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string(), arg = "--gtest_filter=" + filter;
    char * argv[] = {exe.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EncoderDumpTest : public UtteranceTest {
  protected:
    // Runs `n_samples` of noise through the model in a child process with dumping on; returns the
    // dump folder and the kept token ids (all tokens, special ones included).
    // `extra` adds to the child's environment; `tag` tells runs of one length apart.
    std::string run_dumped(const std::string & model, int n_samples, std::vector<int32_t> * ids,
                           const std::map<std::string, std::string> & extra = {}, const std::string & tag = "") {
        const std::string folder = dir_.file("dump" + std::to_string(n_samples) + tag);
        std::filesystem::create_directories(folder);
        const std::string ids_file = folder + "/ids.txt", log = folder + "/log.txt";
        std::map<std::string, std::string> env = {{"SORNAK_DUMP_DIR", folder},
                                                  {kChildModel, model},
                                                  {kChildSamples, std::to_string(n_samples)},
                                                  {kChildIds, ids_file}};
        env.insert(extra.begin(), extra.end());
        const int code = run_self("EncoderDumpChild.*", env, log);
        EXPECT_EQ(code, 0) << read_file(log);
        std::ifstream in(ids_file);
        for (int32_t id; in >> id;) ids->push_back(id);
        return folder;
    }

    // Every weight of the fixture as a numpy array under its file name.
    static std::map<std::string, Array> weights(const ParakeetFixture & f) {
        std::map<std::string, Array> w;
        for (const FixtureTensor & t : f.tensors()) {
            std::vector<int64_t> shape(t.ne.rbegin(), t.ne.rend());
            w[t.name] = Array{shape, f.values(t)};
        }
        return w;
    }

    static std::string py_hparams(const ParakeetFixture & f, int left, int right) {
        return "{'d_model': " + std::to_string(f.d_model) + ", 'n_heads': " + std::to_string(f.n_heads) +
               ", 'conv_kernel': " + std::to_string(f.conv_kernel) + ", 'n_layers': " + std::to_string(f.n_layers) +
               ", 'style': '" + f.att_context_style + "', 'left': " + std::to_string(left) +
               ", 'right': " + std::to_string(right) + ", 'xscaling': True, 'use_bias': True" +
               ", 'predictor_layers': " + std::to_string(f.predictor_layers) + ", 'joint_activation': '" +
               f.joint_activation + "', 'durations': " + py_list(f.durations) + ", 'max_symbols': 10}";
    }
};

TEST_F(EncoderDumpTest, EncoderStagesAndGreedyTokensMatchNumpy) {
    // The fixture's unlimited context loads as the local window [256, 256]: full attention here.
    const ParakeetFixture f;
    const std::string model = write(f, "random.gguf");
    std::vector<int32_t> ids;
    const std::string dump = run_dumped(model, 16000, &ids);
    const std::vector<float> mel = read_f32(dump + "/enc.mel.in.f32");
    ASSERT_EQ(mel.size(), static_cast<size_t>(101 * f.num_mels));
    std::map<std::string, Array> in = weights(f);
    in["mel"] = Array{{1, 1, f.num_mels, 101}, mel};
    const auto ref = run_numpy("hp = " + py_hparams(f, 256, 256) +
                                   "\no = ref.encoder(inputs['mel'], inputs, hp)\n"
                                   "for k, v in o.items(): outputs[k] = v\n"
                                   "outputs['tokens'] = ref.transducer_tokens(inputs, o['final'], hp)\n",
                               in, kFastConformerRef);
    const struct {
        const char * file;
        const char * key;
    } stages[] = {{"enc.pre_encode.out", "pre_encode"},
                  {"enc.block.0.ff1", "s0"},
                  {"enc.block.0.attn", "s1"},
                  {"enc.block.0.conv", "s2"},
                  {"enc.block.0.ff2", "s3"},
                  {"enc.block.0.out", "s4"},
                  {"enc.block.1.out", "b1"},
                  {"enc.final", "final"}};
    for (const auto & s : stages)
        expect_close(read_f32(dump + "/" + s.file + ".f32"), ref.at(s.key).data, 2e-3f, 2e-3f, s.file);
    const Array & rows = ref.at("tokens");
    const size_t n = static_cast<size_t>(rows.data[0]);
    std::vector<int32_t> want;
    for (size_t i = 1; i <= n; ++i) want.push_back(static_cast<int32_t>(rows.data[i * 4]));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ids, want);
}

TEST_F(EncoderDumpTest, AttentionGeometryTransitionsMatchNumpy) {
    // Context [4, 2]: full attention up to T = 3, the limited table from T = 4, windows of 16
    // frames (w = 22) from T = 23.
    ParakeetFixture f;
    f.n_layers = 1;
    f.att_context_left = 4;
    f.att_context_right = 2;
    const std::string model = write(f, "limited.gguf");
    for (const int t : {3, 4, 22, 23, 40}) {
        SCOPED_TRACE(t);
        const int n_samples = 8 * (t - 1) * 160, n_frames = 8 * (t - 1) + 1;
        std::vector<int32_t> ids;
        const std::string dump = run_dumped(model, n_samples, &ids);
        std::map<std::string, Array> in = weights(f);
        in["mel"] = Array{{1, 1, f.num_mels, n_frames}, read_f32(dump + "/enc.mel.in.f32")};
        const auto ref = run_numpy(
            "hp = " + py_hparams(f, 4, 2) + "\noutputs['final'] = ref.encoder(inputs['mel'], inputs, hp)['final']\n",
            in, kFastConformerRef);
        const std::vector<float> got = read_f32(dump + "/enc.final.f32");
        ASSERT_EQ(got.size(), static_cast<size_t>(t * f.d_model));
        expect_close(got, ref.at("final").data, 2e-3f, 2e-3f, "enc.final");
    }
}

// The CPU's tiled products (Q4_K, Q6_K and the F16 pointwise convolutions of a Q4_K_M file; Q8_0
// and F16 of a Q8_0 one) give the encoder ggml's products give on the stored matrices. Both
// quantise a product's input rows to int8, but a float sum taken in another order upstream can
// move a value across a rounding step (and ggml quantises the rows of a Q8_0 product per 32
// columns, the tiles per 256), so the stages agree to a fraction of a step, not bit for bit.
TEST_F(EncoderDumpTest, TiledProductsAgreeWithTheStoredMatrices) {
    struct Case {
        const char * what;
        ParakeetTypes types;
        double tolerance;  // of the stages' relative difference
    };
    // The rows rounded per 256 columns against per 32: about one and a half times the difference.
    for (const Case & c : {Case{"q4_k_m", ParakeetTypes::q4_k_m(), 5e-3},
                           Case{"q8_0", {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F16}, 1e-2}}) {
        SCOPED_TRACE(c.what);
        ParakeetFixture f = ParakeetFixture::quantised();
        f.types = c.types;
        f.d_model = 256;  // whole 256-column super-blocks, so that the quantised matrices are tiled
        f.d_ff = 512;
        const std::string model = write(f, std::string(c.what) + ".gguf");
        std::vector<int32_t> tiled_ids, stored_ids;  // random weights: not compared
        const std::string tiled = run_dumped(model, 24000, &tiled_ids, {}, std::string(c.what) + "-tiled");
        const std::string stored =
            run_dumped(model, 24000, &stored_ids, {{"SORNAK_NO_TILED_WEIGHTS", "1"}}, std::string(c.what) + "-stored");
        // The difference of each stage against its size: a dropped bias or a wrong scale moves it
        // by several percent, a flipped rounding step by a fraction of one.
        for (const char * stage :
             {"enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.conv", "enc.block.0.out", "enc.final"}) {
            const std::vector<float> want = read_f32(stored + "/" + stage + ".f32");
            const std::vector<float> got = read_f32(tiled + "/" + stage + ".f32");
            ASSERT_FALSE(want.empty()) << stage;
            ASSERT_EQ(got.size(), want.size()) << stage;
            double difference = 0, size = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                difference += (got[i] - want[i]) * (got[i] - want[i]);
                size += want[i] * want[i];
            }
            EXPECT_LT(std::sqrt(difference / size), c.tolerance) << stage;
        }
    }
}

}  // namespace
}  // namespace sornak::test
