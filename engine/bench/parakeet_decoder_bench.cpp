// Times the parakeet host decoders at the size of a 0.6B TDT model (predictor 2 x 640, joint 640,
// 8,192 tokens + blank, durations 0-4) on 10 s of synthetic encoder frames (125 frames).
// Usage: parakeet_decoder_bench [threads...]   (default: 1 4 8)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "backend/backend_loader.h"
#include "support/log_capture.h"

using namespace sornak;
using namespace sornak::parakeet;

namespace {

// The stage times and step count that one decode_tdt call reports in its log line.
struct Split {
    double pred_ms = 0, joint_ms = 0, conf_ms = 0, proj_ms = 0;
    int steps = 0;
};

// The text of a captured line, after its level.
const char * text_of(const std::string & line) { return line.c_str() + line.find(' ') + 1; }

// Reads the figures back out of the log text, so the format must follow the decoder's line word
// for word. A line that does not start with "decoder: " converts nothing and leaves the fields
// alone; if several match, the last wins. In text_of, a line without a space is read whole,
// because npos + 1 wraps to 0.
Split parse(const test::LogCapture & log) {
    Split s;
    for (const auto & l : log.lines)
        std::sscanf(text_of(l),
                    "decoder: %d iters, %*d tokens, T_enc=%*d  enc_proj=%lf ms  pred=%lf ms  joint=%lf ms  conf=%lf ms",
                    &s.steps, &s.proj_ms, &s.pred_ms, &s.joint_ms, &s.conf_ms);
    return s;
}

// Takes a copy, so the caller's order survives the sort. The vector must not be empty; seven
// values give v[3].
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char ** argv) {
    // Comes before the device query, which finds only back ends that are already registered.
    load_backends();
    // The decoders' debug lines of the current call.
    test::LogCapture log;
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        std::fprintf(stderr, "no CPU back end\n");
        return 1;
    }
    std::vector<int> threads;
    for (int i = 1; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) threads = {1, 4, 8};

    // The sizes are those of the model named at the top: 8193 is 8,192 tokens plus the blank, and
    // 5 covers the durations 0 to 4.
    test::HeadDims d;
    d.E = 1024;
    d.H = 640;
    d.L = 2;
    d.V = 8193;
    d.J = 640;
    d.X = 5;
    d.activation = "relu";
    test::TransducerArrays a = test::transducer_arrays(d, 7, 0.05f);
    // Blank wins most steps: a few dozen tokens in 10 s, as in ordinary speech.
    a.out_b[d.V - 1] += 1.6f;
    HostDecoder tdt;
    if (!test::make_transducer_decoder(tdt, a, {fastconformer::kHeadTdt, {0, 1, 2, 3, 4}, 10, false})) return 1;

    const int T = 125;
    // 125 * 1024 = 128,000 values, 80 ms of audio per frame. All three measurements below read
    // this one buffer.
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 8, 1.0f);
    const int reps = 7;
    for (int n : threads) {
        std::vector<double> total;
        Split split;
        size_t tokens = 0;
        for (int r = 0; r < reps; ++r) {
            // Without this, parse would also walk the lines of earlier repeats.
            log.lines.clear();
            std::vector<DecodedToken> out;
            const int64_t t0 = ggml_time_us();
            if (decode_tdt(tdt, enc.data(), T, d.E, n, out) != SORNAK_STATUS_OK) return 1;
            total.push_back(static_cast<double>(ggml_time_us() - t0) / 1000.0);
            // Overwritten by each repeat, so the stage times belong to the last call while call_ms
            // is a median over seven; the stages need not add up to it.
            split = parse(log);
            tokens = out.size();
        }
        std::printf("tdt threads=%d frames=%d steps=%d tokens=%zu call_ms=%.2f (median of %d)\n", n, T, split.steps,
                    tokens, median(total), reps);
        std::printf("tdt threads=%d proj_ms=%.2f pred_ms=%.2f joint_ms=%.2f conf_ms=%.2f (last run)\n", n,
                    split.proj_ms, split.pred_ms, split.joint_ms, split.conf_ms);
    }

    // Fixed cost of a call: back end, thread pool and graphs, then one frame.
    for (int n : threads) {
        // One frame reads just the first 1,024 values of enc, which leaves little decoding work to
        // hide the cost that every call pays.
        std::vector<double> total;
        for (int r = 0; r < reps; ++r) {
            std::vector<DecodedToken> out;
            const int64_t t0 = ggml_time_us();
            if (decode_tdt(tdt, enc.data(), 1, d.E, n, out) != SORNAK_STATUS_OK) return 1;
            total.push_back(static_cast<double>(ggml_time_us() - t0) / 1000.0);
        }
        std::printf("tdt threads=%d frames=1 call_ms=%.2f (median of %d)\n", n, median(total), reps);
    }

    // The CTC head is a single matrix of 8193 * 1024 values and a bias per class, so its log line
    // carries one product time instead of four stages.
    HostDecoder ctc;
    test::make_ctc_decoder(ctc, d.V, d.E, test::uniform_values(static_cast<size_t>(d.V) * d.E, 9, 0.05f),
                           test::uniform_values(d.V, 10, 0.05f));
    std::vector<double> total, product;
    for (int r = 0; r < reps; ++r) {
        log.lines.clear();
        std::vector<DecodedToken> out;
        const int64_t t0 = ggml_time_us();
        if (decode_ctc(ctc, enc.data(), T, d.E, 0, out) != SORNAK_STATUS_OK) return 1;
        total.push_back(static_cast<double>(ggml_time_us() - t0) / 1000.0);
        // Stays 0 if no captured line matches the format, which would show as a product time of 0.
        double ms = 0;
        for (const auto & l : log.lines) std::sscanf(text_of(l), "decoder (ctc): T_enc=%*d  proj=%lf", &ms);
        product.push_back(ms);
    }
    std::printf("ctc frames=%d classes=%d call_ms=%.2f product_ms=%.2f (medians of %d)\n", T, d.V, median(total),
                median(product), reps);
    return 0;
}
