// Sizes a model file gives are checked before anything is allocated from them: a file naming
// millions of mel bands, an FFT longer than any front end uses, more bands than the FFT has bins,
// or more layers than it holds tensors is refused cleanly, with a log line, and the refusal costs
// no memory to speak of.
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sornak.h"
#include "support/cohere_fixture.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_edits.h"
#include "support/gguf_writer.h"
#include "support/granite_fixture.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moss_fixture.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/small_session.h"
#include "support/voxtral_fixture.h"
#include "support/whisper_fixture.h"

namespace sornak::test {
namespace {

struct SizeCase {
    const char * what;
    std::function<void(GgufWriter &)> fill;  // the fixture's keys and tensors
    edits::KeyEdit keys;
    const char * logged;
};

// Each file is loaded through the public call in a child, so that its peak memory is the load's
// alone: status 4, no model, the expected log line, and less than 64 MB more at its peak.
void expect_refused_cheaply(const std::vector<SizeCase> & cases) {
    for (const SizeCase & c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string path = dir.file("model.gguf");
        {
            GgufWriter w;
            c.fill(w);
            c.keys(w);
            w.write(path);
        }
        const IsolatedResult r = run_isolated({}, [&] {
            const long before = peak_rss_kb();
            const auto loaded = load_path<sornak_model>(path);
            if (loaded.status != SORNAK_STATUS_GGUF_LOAD_ERROR) return 10 + static_cast<int>(loaded.status);
            if (loaded.model) return 2;
            if (!loaded.logged(c.logged)) {
                for (const std::string & line : loaded.log) std::fprintf(stderr, "%s\n", line.c_str());
                return 3;
            }
            return peak_rss_kb() - before < 64 * 1024 ? 0 : 4;
        });
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

TEST(FileGivenSizes, OutsizedFrontEndsAreRefusedBeforeAllocating) {
    const auto parakeet = [](GgufWriter & w) { ParakeetFixture{}.fill(w); };
    // Without tables of its own, so that the front end would compute them from the sizes.
    const auto whisper = [](GgufWriter & w) {
        WhisperFixture{}.fill(w, [](FixtureTensor & t) { return t.name.rfind("frontend.", 0) != 0; });
    };
    const auto cohere = [](GgufWriter & w) { CohereFixture{}.fill(w); };
    const auto both = [](edits::KeyEdit a, edits::KeyEdit b) {
        return [=](GgufWriter & w) {
            a(w);
            b(w);
        };
    };
    const std::vector<SizeCase> cases = {
        // The pre-encode weight is as wide as the mel bands it takes.
        {"parakeet, 16 million mel bands", parakeet, edits::set_u32("stt.frontend.num_mels", 16121872), "pre_encode"},
        {"parakeet, FFT of 2^30", parakeet,
         both(edits::set_u32("stt.frontend.n_fft", 1u << 30), edits::set_u32("stt.frontend.win_length", 1u << 30)),
         "n_fft"},
        {"parakeet, more bands than bins", parakeet,
         both(edits::set_u32("stt.frontend.n_fft", 16), edits::set_u32("stt.frontend.win_length", 16)), "FFT bins"},
        {"whisper, 16 million mel bands", whisper,
         both(edits::set_u32("stt.frontend.num_mels", 16121872),
              edits::set_u32("stt.whisper.encoder.num_mel_bins", 16121872)),
         "num_mels"},
        {"whisper, FFT of 2^30", whisper,
         both(edits::set_u32("stt.frontend.n_fft", 1u << 30), edits::set_u32("stt.frontend.win_length", 1u << 30)),
         "n_fft"},
        {"cohere, 16 million mel bands", cohere, edits::set_u32("stt.frontend.num_mels", 16121872), "num_mels"},
    };
    expect_refused_cheaply(cases);
}

// Per-layer records are sized from these counts before any tensor is bound.
TEST(FileGivenSizes, LayerCountsAboveTheFileTensorsAreRefusedBeforeAllocating) {
    const auto whisper = [](GgufWriter & w) { WhisperFixture{}.fill(w); };
    const auto parakeet = [](GgufWriter & w) { ParakeetFixture{}.fill(w); };
    const auto funasr = [](GgufWriter & w) { FunAsrNanoFixture{}.fill(w); };
    const auto moss = [](GgufWriter & w) { MossFixture{}.fill(w); };
    const std::vector<SizeCase> cases = {
        {"whisper, 16 million encoder layers", whisper, edits::set_u32("stt.whisper.encoder.n_layers", 1u << 24),
         "stt.whisper.encoder.n_layers (16777216) exceeds the"},
        {"parakeet, 16 million predictor layers", parakeet, edits::set_u32("stt.parakeet.predictor.n_layers", 1u << 24),
         "stt.parakeet.predictor.n_layers"},
        {"funasr_nano, 16 million time-pooling blocks", funasr,
         edits::set_u32("stt.funasr_nano.encoder.tp_blocks", 1u << 24), "stt.funasr_nano.encoder.tp_blocks"},
        {"funasr_nano, 2^31 - 1 adaptor blocks", funasr,
         edits::set_u32("stt.funasr_nano.adaptor.n_blocks", 0x7fffffffu), "stt.funasr_nano.adaptor.n_blocks"},
        {"moss, one decoder layer per tensor and one more", moss,
         [](GgufWriter & w) {
             w.u32("stt.moss.decoder.n_layers", static_cast<uint32_t>(gguf_get_n_tensors(w.raw()) + 1));
         },
         "tensors of"},
    };
    expect_refused_cheaply(cases);
}

// A run pads its audio to whole windows, so a window is allocated whatever the audio: one whose
// audio tokens no decoder context can hold is refused at load.
TEST(FileGivenSizes, WindowsBeyondTheDecoderContextAreRefusedAtLoad) {
    const auto qwen3 = [](GgufWriter & w) { Qwen3AsrFixture{}.fill(w); };
    const auto granite = [](GgufWriter & w) { GraniteFixture{}.fill(w); };
    const std::vector<SizeCase> cases = {
        {"qwen3_asr, chunks of 32 million frames", qwen3, edits::set_u32("stt.qwen3_asr.encoder.n_window", 1u << 24),
         "qwen3_asr: a chunk of encoder n_window (16777216)"},
        {"granite, windows of 2^31 - 1 frames", granite, edits::set_u32("stt.granite.window_size", 0x7fffffffu),
         "granite: window_size (2147483647) gives"},
    };
    expect_refused_cheaply(cases);
}

// A file's chunk or window length pads every run's audio to it, whatever the audio: one that no
// encoder position table could take fails the run before its buffer of gigabytes is made.
TEST(FileGivenSizes, ChunksFarPastTheEncoderFailTheRunBeforeAllocating) {
    const auto moss = [](GgufWriter & w) { MossFixture{}.fill(w); };
    const auto voxtral = [](GgufWriter & w) { VoxtralFixture{}.fill(w); };
    const std::vector<SizeCase> cases = {
        {"moss, chunks of 2^31 - 1 samples", moss, edits::set_u32("stt.frontend.n_samples", 0x7fffffffu),
         "moss encode: a chunk of 2147483647 samples needs"},
        {"voxtral, windows of 2^31 - 1 samples", voxtral, edits::set_u32("stt.frontend.n_samples", 0x7fffffffu),
         "voxtral run: a window of"},
    };
    for (const SizeCase & c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string path = dir.file("model.gguf");
        {
            GgufWriter w;
            c.fill(w);
            c.keys(w);
            w.write(path);
        }
        const IsolatedResult r = run_isolated({}, [&] {
            const auto loaded = load_path<sornak_model>(path);
            if (loaded.status != SORNAK_STATUS_OK) return 10 + static_cast<int>(loaded.status);
            const auto session = small_session(loaded.model.get());
            if (!session) return 2;
            const std::vector<float> pcm = tone(16000);
            const long before = peak_rss_kb();
            LogCapture log;
            const sornak_status st = sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
            if (st != SORNAK_STATUS_GGUF_LOAD_ERROR) return 20 + static_cast<int>(st);
            if (!log.contains(c.logged)) {
                for (const std::string & line : log.lines) std::fprintf(stderr, "%s\n", line.c_str());
                return 3;
            }
            return peak_rss_kb() - before < 64 * 1024 ? 0 : 4;
        });
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

}  // namespace
}  // namespace sornak::test
