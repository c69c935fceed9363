// Model files a careless or hostile publisher could write, one table per cause the model sweep
// found: each file is the tests' tiny model of an architecture with keys set to edge values, used
// through the public calls the way its roles allow. None may end the process; every refusal says
// in the log what is wrong, but for the few that come without a line of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/fixture_files.h"
#include "support/gguf_edits.h"
#include "support/log_capture.h"
#include "support/model_use.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using namespace edits;

struct Used {
    std::vector<ModelStep> steps;
    std::vector<std::string> log;
    std::vector<size_t> step_ends;  // the log's length when each step had ended

    sornak_status status(const std::string & step) const {
        for (const ModelStep & s : steps)
            if (s.name == step) return s.status;
        return static_cast<sornak_status>(-1);
    }
    bool logged(const std::string & text) const {
        for (const std::string & line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // An error line logged while the step ran.
    bool error_during(const std::string & step) const {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].name != step) continue;
            for (size_t l = i ? step_ends[i - 1] : 0; l < step_ends[i]; ++l)
                if (log[l].rfind("3 ", 0) == 0) return true;
            return false;
        }
        return false;
    }
};

// The named fixture's file with `edit` applied after its own keys, used as its roles allow.
Used use_edited(const std::string & fixture, const KeyEdit & edit) {
    const FixtureFile * f = find_fixture_file(fixture);
    EXPECT_NE(f, nullptr) << fixture;
    Used used;
    if (!f) return used;
    const TempDir dir;
    const std::string path = dir.file("edited.gguf");
    {
        GgufWriter w;
        f->fill(w);
        if (edit) edit(w);
        w.write(path);
    }
    LogCapture capture;
    use_model_file(path, f->long_audio, [&](const ModelStep & s) {
        used.steps.push_back(s);
        used.step_ends.push_back(capture.lines.size());
    });
    used.log = capture.lines;
    return used;
}

struct Refusal {
    const char * fixture;
    KeyEdit edit;
    std::string message;
};

void expect_refused_at_load(const std::vector<Refusal> & cases) {
    for (const Refusal & c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.message);
        const Used used = use_edited(c.fixture, c.edit);
        EXPECT_EQ(used.status("load"), SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(used.logged(c.message)) << (used.log.empty() ? "nothing logged" : used.log.back());
    }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A negative or NaN epsilon used to load and then stop the first run in ggml's norm.
TEST(HostileFiles, NormEpsilonsAreFiniteAndNotNegative) {
    const std::pair<const char *, const char *> epsilons[] = {
        {"canary_qwen", "stt.canary_qwen.decoder.rms_norm_eps"},
        {"qwen3_asr", "stt.qwen3_asr.decoder.rms_norm_eps"},
        {"funasr_nano", "stt.funasr_nano.adaptor.layer_norm_eps"},
        {"funasr_nano", "stt.funasr_nano.decoder.rms_norm_eps"},
        {"granite", "stt.granite.projector.layer_norm_eps"},
        {"granite", "stt.granite.decoder.rms_norm_eps"},
        {"granite_nar", "stt.granite_nar.projector.layernorm_eps"},
        {"granite_nar", "stt.granite_nar.text.rms_norm_eps"},
        {"medasr", "stt.medasr.encoder.layer_norm_eps"},
        {"moss", "stt.moss.decoder.rms_norm_eps"},
        {"voxtral", "stt.voxtral.decoder.rms_norm_eps"},
        {"voxtral_realtime", "stt.voxtral_realtime.encoder.rms_norm_eps"},
        {"voxtral_realtime", "stt.voxtral_realtime.decoder.rms_norm_eps"},
        {"moonshine", "stt.moonshine.conv_stem.groupnorm_eps"},
        {"moonshine_streaming", "stt.moonshine_streaming.cmvn_eps"},
        {"ecapa_tdnn", "stt.ecapa_tdnn.asp_eps"},
    };
    const std::pair<float, const char *> values[] = {{-1.0f, "-1"}, {kNan, "nan"}, {-kInf, "-inf"}, {kInf, "inf"}};
    std::vector<Refusal> cases;
    for (const auto & [fixture, key] : epsilons) {
        for (const auto & [value, text] : values)
            cases.push_back(
                {fixture, set_f32(key, value), std::string(key) + " (" + text + ") must be finite and at least 0"});
    }
    expect_refused_at_load(cases);
}

// Head and layer counts of the FastConformer encoders the graphs divide by and loop over: a head
// count of 0 divided by zero during the load, 2^32 - 1 read as -1 and passed the divisibility
// check, and no layers at all stopped the first run.
TEST(HostileFiles, FastConformerCountsAreAtLeastOne) {
    const std::string cq = "stt.canary_qwen.encoder.", sf = "stt.sortformer.";
    expect_refused_at_load({
        {"canary_qwen", set_u32("stt.canary_qwen.encoder.n_heads", 0),
         "canary_qwen: " + cq + "n_heads (0) must be at least 1 and divide " + cq + "d_model (32)"},
        {"canary_qwen", set_u32("stt.canary_qwen.encoder.n_layers", 0), cq + "n_layers (0) must be at least 1"},
        {"sortformer", set_u32("stt.sortformer.encoder.n_heads", 0),
         "sortformer: " + sf + "encoder.n_heads (0) must be at least 1 and divide " + sf + "encoder.d_model (32)"},
        {"sortformer", set_u32("stt.sortformer.encoder.n_layers", 0), sf + "encoder.n_layers (0) must be at least 1"},
        {"sortformer", set_u32("stt.sortformer.encoder.subsampling_factor", 0),
         sf + "encoder.subsampling_factor (0) must be at least 1"},
        {"sortformer", set_u32("stt.sortformer.transformer.n_heads", UINT32_MAX),
         sf + "transformer.n_heads (-1) must be at least 1 and divide " + sf + "transformer.d_model (16)"},
        {"sortformer", set_u32("stt.sortformer.max_speakers", UINT32_MAX), sf + "max_speakers (-1) must be at least 1"},
        {"parakeet-heads", set_u32("stt.sortformer.encoder.n_heads", 0),
         sf + "encoder.n_heads (0) must be at least 1 and divide " + sf + "encoder.d_model (32)"},
        {"parakeet-multitalker", set_u32("stt.sortformer.encoder.n_layers", 0),
         sf + "encoder.n_layers (0) must be at least 1"},
    });
}

// The convolution module keeps the frame count only when its padding adds up to the kernel less
// one; the cache-aware fixture's is causal (8 + 0 for a kernel of 9). Any other sum stopped the
// graph's construction.
TEST(HostileFiles, ConvolutionContextsFitTheKernel) {
    const std::string e = "stt.parakeet.encoder.";
    const auto context = [&](int left, int right) {
        return e + "conv_context_left (" + std::to_string(left) + ") + conv_context_right (" + std::to_string(right) +
               ") must equal conv_kernel - 1 (8)";
    };
    std::vector<Refusal> cases;
    for (const char * fixture : {"parakeet-cache-aware", "parakeet-multitalker"}) {
        cases.push_back({fixture, set_i32("stt.parakeet.encoder.conv_context_left", 0), context(0, 0)});
        cases.push_back({fixture, set_i32("stt.parakeet.encoder.conv_context_left", 9), context(9, 0)});
        cases.push_back({fixture, set_i32("stt.parakeet.encoder.conv_context_right", 1), context(8, 1)});
        cases.push_back({fixture, set_i32("stt.parakeet.encoder.conv_context_left", INT32_MAX), context(INT32_MAX, 0)});
    }
    expect_refused_at_load(cases);
}

// A front end of a hop of one sample turned 31 s into tens of thousands of encoder frames: a run
// of minutes, or more memory than the process may have.
TEST(HostileFiles, FrontEndsMakeAtMostAThousandFramesASecond) {
    const std::string message = "frontend hop_length (1) makes 16000 frames a second at 16000 Hz, more than 1000";
    std::vector<Refusal> cases;
    for (const char * fixture : {"sensevoice", "funasr_nano", "medasr", "canary_qwen", "voxtral_realtime",
                                 "parakeet-tdt", "qwen3_asr", "gigaam-rnnt"})
        cases.push_back({fixture, set_u32("stt.frontend.hop_length", 1), message});
    // A token is padded by dozens more in every run.
    cases.push_back({"voxtral_realtime", set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", 8000),
                     "stt.voxtral_realtime.projector.audio_length_per_tok (8000) makes tokens of 1280000 samples, "
                     "more than a second at 16000 Hz"});
    expect_refused_at_load(cases);
}

// Refusals that said nothing: the tokenizer's model, arrays and ids, the core's language lists and
// capability flags, and a layer count of 0.
TEST(HostileFiles, EveryRefusalOfAKeySaysWhichKey) {
    const auto scalar = [](const char * key) { return set_u32(key, 1); };
    std::vector<Refusal> cases;
    // Read through the shared load head (qwen3_asr) and by architectures of their own (moonshine).
    for (const char * fixture : {"qwen3_asr", "moonshine", "parakeet-ctc"}) {
        cases.push_back({fixture, [](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", {}); },
                         "tokenizer.ggml.tokens is missing, empty or not an array of strings"});
        cases.push_back({fixture, scalar("tokenizer.ggml.tokens"),
                         "tokenizer.ggml.tokens is missing, empty or not an array of strings"});
        cases.push_back(
            {fixture, set_i32s("tokenizer.ggml.token_type", {1}), "tokenizer.ggml.token_type has 1 entries for"});
        cases.push_back({fixture, scalar("tokenizer.ggml.model"), "tokenizer.ggml.model is missing or not a string"});
        for (const char * id :
             {"tokenizer.ggml.eos_token_id", "tokenizer.ggml.bos_token_id", "tokenizer.ggml.unknown_token_id"})
            cases.push_back({fixture, set_str(id, "2"), std::string(id) + " is not an int32 or uint32"});
        cases.push_back({fixture, scalar("general.languages"),
                         "KV general.languages has wrong type (expected an array of strings)"});
        cases.push_back({fixture, scalar("stt.capability.streaming"),
                         "KV stt.capability.streaming has wrong type (expected bool)"});
    }
    cases.push_back({"moonshine", [](GgufWriter & w) { w.f32s("tokenizer.ggml.scores", {0.5f}); },
                     "tokenizer.ggml.scores has 1 entries for"});
    cases.push_back({"qwen3_asr", scalar("tokenizer.ggml.merges"), "tokenizer.ggml.merges is not an array of strings"});
    cases.push_back({"qwen3_asr", scalar("tokenizer.ggml.pre"), "tokenizer.ggml.pre is not a string"});
    expect_refused_at_load(cases);
}

// Files that load, whose runs failed without a word or stopped the process, and the few runs
// that are refused without a line of their own.
TEST(HostileFiles, RunsOfOddFilesFailWithAMessageOrSucceed) {
    struct Case {
        const char * fixture;
        KeyEdit edit;
        const char * step;
        sornak_status status;
        const char * message;  // null: the step logs no error line
    };
    const Case cases[] = {
        // A multi-talker model without background kernels: the background mask had no buffer.
        {"parakeet-multitalker", [](GgufWriter & w) { w.boolean("stt.parakeet.encoder.add_bg_spk_kernel", false); },
         "run_diarized", SORNAK_STATUS_OK, nullptr},
        {"parakeet-multitalker", drop_key("stt.parakeet.encoder.add_bg_spk_kernel"), "run_diarized", SORNAK_STATUS_OK,
         nullptr},
        // A TDT duration of 2^31 - 1 moved the frame index past int32 and far outside the frames.
        {"parakeet-tdt", set_i32s("stt.parakeet.tdt.durations", {0, 1, 2, 3, INT32_MAX}), "run_31s", SORNAK_STATUS_OK,
         nullptr},
        // A sliding window of 2^31 - 1 frames overflowed the context of the windowed encode, which then
        // read far before the audio.
        {"moonshine_streaming", set_i32s("stt.moonshine_streaming.encoder.sliding_windows", {INT32_MAX, 4, 16, 0}),
         "run_1s", SORNAK_STATUS_OK, nullptr},
        // Attention contexts of 2^31 - 1 frames overflowed the window arithmetic of the encoder.
        {"parakeet-buffered", set_i32("stt.parakeet.encoder.att_context_left", INT32_MAX), "run_1s",
         SORNAK_STATUS_INPUT_TOO_LONG, "parakeet run: 1 s of audio need at least"},
        // A multilingual whisper without its task token.
        {"whisper", drop_key("stt.whisper.transcribe_token_id"), "run_1s", SORNAK_STATUS_GGUF_LOAD_ERROR, nullptr},
        // Audio too short for one frame of a front end with a ten-second hop.
        {"sortformer", set_u32("stt.frontend.hop_length", 160000), "diarize", SORNAK_STATUS_INVALID_ARGUMENT,
         "sortformer diarize: MelFrontend::compute failed"},
        {"ecapa_tdnn", set_u32("stt.frontend.hop_length", 160000), "langid", SORNAK_STATUS_INVALID_ARGUMENT, nullptr},
        {"parakeet-multitalker", set_u32("stt.frontend.hop_length", 160000), "run_diarized",
         SORNAK_STATUS_INVALID_ARGUMENT, "parakeet multitalker: diarizer MelFrontend::compute failed"},
        // Full attention gives the diarizer a chunk of no frames: the run is refused as an argument the
        // model cannot serve, and the line says why.
        {"parakeet-heads", set_i32("stt.parakeet.encoder.att_context_left", 0), "run_diarized",
         SORNAK_STATUS_INVALID_ARGUMENT,
         "parakeet multitalker: stt.parakeet.encoder.att_context_right (-1) is full attention, which has no streaming "
         "chunk"},
        {"parakeet-heads",
         [](GgufWriter & w) {
             w.i32("stt.parakeet.encoder.att_context_left", 0);
             w.i32("stt.parakeet.encoder.att_context_right", -7);
         },
         "run_diarized", SORNAK_STATUS_INVALID_ARGUMENT, "att_context_right (-7) is full attention"},
        // A chunk too long for 32-bit frame counts is the file's fault.
        {"parakeet-heads", set_i32("stt.parakeet.encoder.att_context_right", INT32_MAX), "run_diarized",
         SORNAK_STATUS_GGUF_LOAD_ERROR, "stt.parakeet.encoder.att_context_right (2147483647) gives no streaming chunk"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.step + (c.message ? std::string(": ") + c.message : ""));
        const Used used = use_edited(c.fixture, c.edit);
        EXPECT_EQ(used.status("load"), SORNAK_STATUS_OK);
        EXPECT_EQ(used.status(c.step), c.status);
        if (c.message)
            EXPECT_TRUE(used.logged(c.message)) << (used.log.empty() ? "nothing logged" : used.log.back());
        else
            EXPECT_FALSE(used.error_during(c.step));
    }
}

}  // namespace
}  // namespace sornak::test
