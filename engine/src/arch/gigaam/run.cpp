// The gigaam run hook: features, one encoder pass or stitched windows, host decoding.
#include "arch/gigaam/run.h"

#include <algorithm>
#include <string>

#include "arch/gigaam/decoders.h"
#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/model.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::gigaam {
namespace {

void dump_rows(const char * name, const std::vector<float> & values, int rows, int cols, const char * stage) {
    if (!dump_enabled()) return;
    const int64_t shape[2] = {rows, cols};
    dump_host_f32(name, values.data(), static_cast<int64_t>(values.size()), shape, 2, stage);
}

// Refuses, before any graph is built, features too short for the subsampling to leave a frame.
sornak_status check_encodable(const GigaamHparams & hp, int n_frames) {
    if (encoder_frame_count(n_frames, hp.subs_kernel_size) >= 1) return SORNAK_STATUS_OK;
    log_message(kLogError, "gigaam: audio too short — %d feature frames give no encoder frame", n_frames);
    return SORNAK_STATUS_INPUT_TOO_SHORT;
}

// The windows of long input, their centres stitched into one T × D output in session.enc_host.
sornak_status encode_windows(GigaamSession & s, const GigaamModel & m, int n_frames,
                             const std::vector<int64_t> & plan) {
    // The last bound of the plan is the total number of encoder frames.
    const int64_t t_enc = plan.back(), n_mels = m.hparams.num_mels;
    const int64_t start_us = now_us();
    std::vector<float> merged, window_out;
    int d = 0;
    for (size_t k = 0; k + 1 < plan.size(); ++k) {
        if (s.abort_callback && s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Each window is its core plus kWindowContext frames on both sides, cut off at the ends of
        // the input.
        const int64_t lo = std::max<int64_t>(plan[k] - kWindowContext, 0);
        const int64_t hi = std::min<int64_t>(plan[k + 1] + kWindowContext, t_enc);
        const int64_t expected = hi - lo;
        const int64_t first = 4 * lo;
        // Encoder frame i starts at mel frame 4i. A window reaching the end takes what is left:
        // 4001 mel frames plan 1001 encoder frames, so one with lo = 800 expects 201 and takes
        // 4001 - 3200 = 801, where 4 × 201 = 804 would read past the row.
        const int64_t count = plan[k + 1] + kWindowContext <= t_enc - 1 ? 4 * expected : n_frames - first;
        s.window_mel.resize(static_cast<size_t>(n_mels * count));
        // Features are mel-major, so a time range has to be cut out of every row separately.
        for (int64_t r = 0; r < n_mels; ++r)
            std::copy_n(s.mel.begin() + static_cast<std::ptrdiff_t>(r * n_frames + first), count,
                        s.window_mel.begin() + static_cast<std::ptrdiff_t>(r * count));
        int got = 0;
        const sornak_status st =
            encode(s, m, s.window_mel.data(), static_cast<int>(count), false, &window_out, &got, &d);
        if (st != SORNAK_STATUS_OK) return st;
        // The plan assumes four mel frames per encoder frame whatever the kernel; a different
        // count would misplace the rows copied below.
        if (got != expected) {
            log_message(kLogError, "gigaam: window %d produced %d frames, expected %d", static_cast<int>(k), got,
                        static_cast<int>(expected));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The width d is known only once the first window has been encoded.
        if (k == 0) merged.assign(static_cast<size_t>(t_enc * d), 0.0f);
        // Drops the context rows and keeps the core: with plan[k] = 500 and lo = 450, the first 50
        // rows are skipped.
        std::copy_n(window_out.begin() + static_cast<std::ptrdiff_t>((plan[k] - lo) * d), (plan[k + 1] - plan[k]) * d,
                    merged.begin() + static_cast<std::ptrdiff_t>(plan[k] * d));
    }
    s.encode_us = now_us() - start_us;
    s.enc_host = std::move(merged);
    return decode(s, m, s.enc_host.data(), static_cast<int>(t_enc), d, -1);
}

}  // namespace

// Rounds n / 4 up for n of at least 1: 4 mel frames give 1, 5 give 2.
int64_t planned_frames(int64_t n_mel_frames) { return (n_mel_frames - 1) / 4 + 1; }

std::vector<int64_t> plan_windows(int64_t t_enc) {
    // An empty plan tells run to encode everything in one pass.
    if (t_enc <= kMaxPassFrames) return {};
    const int64_t n = (t_enc + kWindowCore - 1) / kWindowCore;
    std::vector<int64_t> bounds(static_cast<size_t>(n + 1));
    // Spreads the remainder so that core lengths differ by at most one and none exceeds
    // kWindowCore: 10 frames with a core of 4 give n = 3 and bounds 0, 3, 6, 10.
    for (int64_t k = 0; k <= n; ++k) bounds[static_cast<size_t>(k)] = k * t_enc / n;
    return bounds;
}

// Shared by the single pass and the windowed path. A negative index leaves the batch suffix off
// the dump name. The session's text and tokens are replaced only after the head has decoded
// successfully.
sornak_status decode(GigaamSession & s, const GigaamModel & m, const float * enc, int t_enc, int d, int index) {
    const int64_t start_us = now_us();
    if (dump_enabled()) {
        const std::string name = index >= 0 ? "dec.enc_out.b" + std::to_string(index) : "dec.enc_out";
        const int64_t shape[2] = {t_enc, d};
        dump_host_f32(name.c_str(), enc, static_cast<int64_t>(t_enc) * d, shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    const sornak_status st =
        m.hparams.head_kind == kHeadCtc
            ? ctc_greedy_decode(m.decoder, m.hparams, enc, t_enc, &ids, &frames)
            : rnnt_greedy_decode(m.decoder, m.hparams, enc, t_enc, kMaxSymbolsPerFrame, &ids, &frames);
    if (st != SORNAK_STATUS_OK) return st;
    s.decode_us = now_us() - start_us;

    s.raw_text = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Removes one leading space at most; raw_text keeps it.
    s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = 1;
    s.timestamp_kind = SORNAK_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    // ids and frames run in parallel. A token on frame 3 spans 3 × kFrameMs to 4 × kFrameMs, and
    // transducer tokens emitted on the same frame get equal times.
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry e;
        e.id = ids[i];
        e.text = m.vocab.piece(ids[i]);
        e.t0_ms = frames[i] * kFrameMs;
        e.t1_ms = e.t0_ms + kFrameMs;
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }
    return SORNAK_STATUS_OK;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * s = dynamic_cast<GigaamSession *>(base);
    // The cast yields null for a null session as well as for one of another architecture.
    if (!s || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GigaamModel *>(s->model);
    if (!m || m->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s->abort_callback && s->abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();

    const int64_t start_us = now_us();
    int n_frames = 0;
    // compute_mel returns 1 for unusable input, which is the value of the invalid-argument status,
    // so the cast carries it through.
    if (const int st = compute_mel(m->mel_bank, pcm, n_samples, &s->mel, &n_frames, s->run_threads()); st != 0)
        return static_cast<sornak_status>(st);
    s->frontend_us = now_us() - start_us;
    dump_rows("frontend.mel.out", s->mel, m->hparams.num_mels, n_frames, "frontend.mel");
    if (n_frames <= 0) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = check_encodable(m->hparams, n_frames); st != SORNAK_STATUS_OK) return st;

    const std::vector<int64_t> plan = plan_windows(planned_frames(n_frames));
    if (!plan.empty()) return encode_windows(*s, *m, n_frames, plan);

    int t_enc = 0, d = 0;
    // Only this single pass asks for the encoder's dump taps; windows run without them.
    const sornak_status st = encode(*s, *m, s->mel.data(), n_frames, true, &s->enc_host, &t_enc, &d);
    if (st != SORNAK_STATUS_OK) return st;
    if (m->hparams.head_kind == kHeadRnnt) dump_rows("rnnt.encoded", s->enc_host, t_enc, d, "decoder.rnnt.encoded");
    return decode(*s, *m, s->enc_host.data(), t_enc, d, -1);
}

}  // namespace sornak::gigaam
