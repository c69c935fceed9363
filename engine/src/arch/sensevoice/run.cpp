// The single-utterance run: filter-bank features, one encoder pass with the prefix rows the run
// parameters choose, greedy CTC on the host.
#include "arch/sensevoice/encoder_pass.h"
#include "arch/sensevoice/model.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/whole_text_result.h"

namespace sornak::sensevoice {
namespace {

constexpr int kAllocSite = 460;

// Reads tensors of a computed graph, so it must follow a successful pass and come before the
// session's next one, which resets the scheduler and context they live in.
void dump_taps(const EncoderGraph & g) {
    dump_tensor("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
    dump_tensor("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
    dump_tensor("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
    dump_tensor("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
    dump_tensor("enc.embed.out", g.embed, "encoder.embed.pos_added");
    sanm::dump_taps(g.taps);
    dump_tensor("ctc.logits.raw", g.logits, "ctc.logits.raw");
    dump_tensor("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

}  // namespace

// Exactly 30 s stays silent: 480000 samples at 16000 Hz make 30000 ms, while 640000 samples are
// reported as 40.0 s. The early return must also catch a rate that is not positive, because the
// division below relies on it.
void warn_long_audio(int64_t n_samples, int32_t sample_rate, int index) {
    if (audio_duration_ms(n_samples, sample_rate) <= kTrainedWindowMs) return;
    const double seconds = static_cast<double>(n_samples) / sample_rate;
    const int window_s = static_cast<int>(kTrainedWindowMs / 1000);
    if (index < 0)
        log_message(kLogWarning,
                    "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy "
                    "may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
                    "with VAD). See sornak_capabilities.max_audio_ms.",
                    seconds, window_s, window_s);
    else
        log_message(kLogWarning,
                    "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
                    "on; accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
                    "segments (e.g. with VAD). See sornak_capabilities.max_audio_ms.",
                    index, seconds, window_s, window_s);
}

// Arguments and model are checked before the session is touched. The features, the encoder output
// and the decoded result then pass through the session's own vectors, so one session cannot serve
// two runs at the same time.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    // A null base also casts to null, so the test below covers both a missing session and one of
    // another type.
    auto * session = dynamic_cast<SenseVoiceSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const SenseVoiceModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    SenseVoiceSession & s = *session;
    const SenseVoiceModel & m = *model;
    const SenseVoiceHparams & hp = m.hparams;
    // Tested before clear_result, so a run aborted here keeps the previous result.
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    // decode_ctc appends to the token list without emptying it, so the old result must go first.
    // Any later failure therefore leaves the session without a result.
    s.clear_result();
    // Zeroed together, so a run that stops early does not show the previous run's times.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    warn_long_audio(n_samples, hp.sample_rate, -1);

    const int64_t t0 = now_us();
    const int32_t n_frames = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, s.run_threads());
    s.frontend_us = now_us() - t0;
    // Stops here because the graph builder refuses a frame count below 1, and this message names
    // the real cause.
    if (n_frames <= 0) {
        log_message(kLogError, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    EncoderPass pass;
    // Borrowed from the session; s.features must not be resized until the pass has uploaded it.
    pass.features = s.features.data();
    pass.n_frames = n_frames;
    // 100 feature rows give 104 encoder rows. A single entry has no neighbour to differ from, so
    // no masks are made.
    pass.rows = {n_frames + kPrefixRows};
    pass.alloc_site = kAllocSite;
    EncoderGraph g;
    if (const sornak_status st = run_encoder_pass(s, m, params, pass, &g, &s.encode_us); st != SORNAK_STATUS_OK)
        return st;
    // Placed after the pass, when the graph's tensors hold computed values.
    if (dump_enabled()) {
        const int64_t shape[2] = {n_frames, hp.enc_d_input};
        dump_host_f32("frontend.in", s.features.data(), int64_t{n_frames} * hp.enc_d_input, shape, 2,
                      "frontend.lfr.cmvn");
        dump_taps(g);
    }
    // g.rows counts the four prefix rows too, so the tags they produce are decoded ahead of the
    // text and the first one can name the language.
    decode_ctc(s, m, params, s.log_probs.data(), g.rows, hp.vocab_size, params ? params->language : nullptr, n_samples);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sensevoice
