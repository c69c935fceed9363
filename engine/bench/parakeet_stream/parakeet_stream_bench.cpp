// Parakeet streaming and batching: the time a cache-aware stream takes per chunk fed (and how far
// its transcript lags the audio received), and the batched run's throughput beside the same
// utterances run one by one; one figure per line.
//
// Usage: parakeet_stream_bench [--small] [--threads N] [--seconds S] [--batch B]
// The models are synthetic: the app's geometry (24 blocks of width 1024, Q4_K_M) with an RNN-T
// head and cache-aware attention [70, 13] for the stream, the app's TDT model for the batch;
// --small uses 4 blocks of width 256 for a quick check. Both are written into a temporary folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/arch_ops.h"
#include "model/model.h"
#include "model/session.h"
#include "parakeet/bench_model.h"
#include "sornak.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Defaults for a run without arguments; main keeps seconds at 4 or more and batch at 1 or more.
struct Options {
    bool small = false;
    int threads = 4;
    int seconds = 20;  // stream length; each batched utterance is a quarter of it
    int batch = 4;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Gaussian noise with a deviation of 0.05, not speech. The same seed gives the same samples, so
// figures from two runs compare.
std::vector<float> speech_like(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> out(static_cast<size_t>(n));
    for (float & v : out) v = g(rng);
    return out;
}

// Starts from the full-size fixture and overrides only what --small shrinks. Width and heads
// change together: 256 / 4 leaves 64 per head.
sornak::test::ParakeetFixture geometry(const Options & o) {
    sornak::test::ParakeetFixture f = sornak::bench::real_size_fixture(1);
    if (o.small) {
        f.n_layers = 4;
        f.d_model = 256;
        f.n_heads = 4;
        f.d_ff = 1024;
        f.subsampling_channels = 64;
        f.n_vocab = 1024;
        f.predictor_hidden = f.joint_hidden = 320;
    }
    return f;
}

// Owns both handles. The session was created from the model, so it is freed first. A copy would
// free both twice, which is why open takes a pointer.
struct Session {
    sornak_model * model = nullptr;
    sornak_session * session = nullptr;
    ~Session() {
        sornak_session_free(session);
        sornak_model_free(model);
    }
};

// On failure, whatever was already created stays in *out and is released by its destructor.
bool open(const std::string & path, int threads, Session * out) {
    if (sornak_model_load_file(path.c_str(), nullptr, &out->model) != SORNAK_STATUS_OK) return false;
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = threads;
    return sornak_session_init(out->model, &sp, &out->session) == SORNAK_STATUS_OK;
}

// Writes and loads one model, then streams the same audio at three right contexts, reusing the
// session. Each pass runs begin, feeds and finish in that order.
void bench_stream(const Options & o, const std::string & dir) {
    sornak::test::ParakeetFixture f = geometry(o);
    f.head = sornak::test::ParakeetHead::kRnnt;
    f.att_context_style = "chunked_limited";
    f.att_context_left = 70;
    f.att_context_right = 13;
    // A flat list of left and right pairs: 70/13, 70/6, 70/1 and 70/0. The loop below asks only
    // for right contexts listed here.
    f.att_context_choices = {70, 13, 70, 6, 70, 1, 70, 0};
    const std::string path = dir + "/stream.gguf";
    sornak::test::GgufWriter w;
    f.fill(w, sornak::bench::mixed_precision_edit);
    const std::string e = "stt.parakeet.encoder.";
    // Makes the convolution causal: a kernel of 9 looks back 8 frames and none ahead. The keys
    // must be added before w.write.
    w.i32(e + "conv_context_left", f.conv_kernel - 1).i32(e + "conv_context_right", 0);
    w.write(path);
    Session s;
    if (!open(path, o.threads, &s)) {
        std::printf("stream: the model did not load\n");
        return;
    }
    const sornak_arch_ops & ops = *s.model->descriptor;
    const std::vector<float> audio = speech_like(16000 * o.seconds, 1);
    for (const int right : {13, 6, 1}) {
        // The parameters point to ext, and both live until the end of the loop body, so they
        // outlast the stream.
        sornak_parakeet_stream_ext ext{};
        ext.struct_size = sizeof ext;
        ext.tag = SORNAK_EXT_TAG_PKST;
        ext.att_context_right = right;
        sornak_stream_params sp{sizeof(sornak_stream_params), &ext};
        if (ops.stream_begin(s.session, nullptr, &sp) != SORNAK_STATUS_OK) {
            std::printf("stream right %d: begin failed\n", right);
            continue;
        }
        // One feed per chunk of new audio: (right + 1) encoder frames of 80 ms.
        const int piece = 1280 * (right + 1);
        std::vector<double> feed_ms, lag_ms;
        sornak_stream_update u{};
        u.struct_size = sizeof u;
        const auto t0 = Clock::now();
        // Feeds whole pieces only. 20 s is 320,000 samples, which makes 17 feeds of 17,920 and
        // leaves 15,360 samples unfed. A failed feed ends the loop before its time is recorded.
        for (size_t at = 0; at + static_cast<size_t>(piece) <= audio.size(); at += static_cast<size_t>(piece)) {
            const auto t = Clock::now();
            if (ops.stream_feed(s.session, audio.data() + at, piece, &u) != SORNAK_STATUS_OK) break;
            feed_ms.push_back(ms_since(t));
            lag_ms.push_back(static_cast<double>(u.latency_ms));
        }
        // Inside the total, so the real-time factor includes the work of closing the stream, which
        // the per-feed times leave out.
        ops.stream_finish(s.session, &u);
        const double total = ms_since(t0);
        std::printf(
            "stream right %d (%d ms chunks), %d threads: %.1f ms per feed (p50), %.1f ms (p90); lag %.0f ms "
            "(p50); real-time factor %.3f\n",
            right, piece / 16, o.threads, percentile(feed_ms, 0.5), percentile(feed_ms, 0.9), percentile(lag_ms, 0.5),
            total / (1000.0 * o.seconds));
    }
}

// The small model is written into dir and goes away with it; the full-size one comes from
// ensure_model_file and its cache folder instead.
void bench_batch(const Options & o, const std::string & dir) {
    std::string path;
    if (o.small) {
        path = dir + "/batch.gguf";
        sornak::test::GgufWriter w;
        geometry(o).fill(w, sornak::bench::mixed_precision_edit);
        w.write(path);
    } else {
        path = sornak::bench::ensure_model_file(sornak::bench::default_cache_dir(), 1).path;
    }
    Session s;
    if (!open(path, o.threads, &s)) {
        std::printf("batch: the model did not load\n");
        return;
    }
    // A quarter of the stream length, at least one second: 20 s gives 80,000 samples.
    const int each = 16000 * std::max(1, o.seconds / 4);
    std::vector<std::vector<float>> utterances;
    // Points into the inner vectors. When utterances grows, those are moved and keep their sample
    // buffers, so the earlier pointers stay valid.
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (int i = 0; i < o.batch; ++i) {
        // Lengths differ by a tenth, so the batch pads and masks as real dictations would.
        utterances.push_back(speech_like(each - i * each / 10, static_cast<uint32_t>(i + 2)));
        pcm.push_back(utterances.back().data());
        counts.push_back(static_cast<int>(utterances.back().size()));
    }
    // With the defaults the lengths are 80,000, 72,000, 64,000 and 56,000 samples, 17.0 s in all.
    double audio_s = 0;
    for (int n : counts) audio_s += n / 16000.0;
    sornak_run(s.session, pcm[0], counts[0], nullptr);  // warm-up
    auto t0 = Clock::now();
    for (int i = 0; i < o.batch; ++i)
        sornak_run(s.session, pcm[static_cast<size_t>(i)], counts[static_cast<size_t>(i)], nullptr);
    const double single_ms = ms_since(t0);
    // run_batch is called straight from the descriptor, so the clearing before it and finish_run
    // after it are done here. The clock stops before finish_run.
    s.session->batch_results.clear();
    t0 = Clock::now();
    const sornak_status st = s.model->descriptor->run_batch(s.session, pcm.data(), counts.data(), o.batch, nullptr);
    const double batch_ms = ms_since(t0);
    s.session->finish_run();
    // The status is printed with the time because a batched figure counts only if the run
    // succeeded. 17.0 s of audio in 2,000 ms would read as 8.5 s per second.
    std::printf(
        "batch of %d (%.1f s of audio), %d threads: %.0f ms batched (status %d), %.0f ms one by one; "
        "%.1f vs %.1f s of audio per second\n",
        o.batch, audio_s, o.threads, batch_ms, static_cast<int>(st), single_ms, audio_s * 1000.0 / batch_ms,
        audio_s * 1000.0 / single_ms);
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        // True when another argument follows. An option that lacks its value matches no branch and
        // ends in the usage message with exit code 2.
        const bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--small")) {
            o.small = true;
        } else if (!std::strcmp(argv[i], "--threads") && value) {
            o.threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--seconds") && value) {
            // At least 4, so that a quarter of it, by integer division, is at least one second.
            o.seconds = std::max(4, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--batch") && value) {
            o.batch = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: parakeet_stream_bench [--small] [--threads N] [--seconds S] [--batch B]\n");
            return 2;
        }
    }
    sornak_set_log_callback(sornak_log_silent, nullptr);
    // The process id keeps two benches running at once out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("parakeet_stream_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    bench_stream(o, dir.string());
    bench_batch(o, dir.string());
    // Both benches have returned by now and their sessions and models are freed, so nothing of
    // theirs still uses the files.
    fs::remove_all(dir);
    return 0;
}
