// The batched run: features of every utterance in parallel, one encoder pass over the zero-padded
// batch (masked only when the lengths differ), then each utterance's own rows of the
// log-probabilities through the greedy decoding. A batch in which some utterance gives no
// features, or whose batched pass fails, goes utterance by utterance instead, so that each gets
// the status of its own run.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/sensevoice/encoder_pass.h"
#include "arch/sensevoice/model.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "decode/batch_loops.h"

namespace sornak::sensevoice {
namespace {

constexpr int kAllocSite = 696;

struct BatchFeatures {
    std::vector<std::vector<float>> rows;  // each utterance's T_i × Di values
    std::vector<int> frames;               // T_i
    int64_t frontend_us = 0;
};

sornak_status run_batch_encode(SenseVoiceSession & s, const SenseVoiceModel & m, const sornak_run_params * params,
                               const BatchFeatures & f, const int * n_samples) {
    const SenseVoiceHparams & hp = m.hparams;
    const int batch = static_cast<int>(f.frames.size());
    const int t_max = *std::max_element(f.frames.begin(), f.frames.end());
    for (int i = 0; i < batch; ++i) warn_long_audio(n_samples[i], hp.sample_rate, i);

    std::vector<int> values(f.frames.size()), rows(f.frames.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = f.frames[i] * hp.enc_d_input;
        rows[i] = f.frames[i] + kPrefixRows;
    }
    std::vector<float> packed;
    pack_feature_batch(&packed, f.rows, values, 1, t_max * hp.enc_d_input);

    EncoderPass pass;
    pass.features = packed.data();
    pass.n_frames = t_max;
    pass.n_batch = batch;
    pass.rows = rows;
    pass.alloc_site = kAllocSite;
    pass.label = "sensevoice run_batch";
    EncoderGraph g;
    int64_t encode_us = 0;
    if (const sornak_status st = run_encoder_pass(s, m, params, pass, &g, &encode_us); st != SORNAK_STATUS_OK)
        return st;

    const int32_t classes = hp.vocab_size;
    const size_t stride = static_cast<size_t>(g.rows) * static_cast<size_t>(classes);
    const char * language = params ? params->language : nullptr;
    const BatchDecodeJob decode_job = [&](int i, const float * slice) {
        const int32_t r = rows[static_cast<size_t>(i)];
        if (dump_enabled()) {
            const int64_t shape[2] = {r, classes};
            dump_host_f32(("ctc.log_probs.b" + std::to_string(i)).c_str(), slice, int64_t{r} * classes, shape, 2,
                          "ctc.log_probs");
        }
        decode_ctc(s, m, params, slice, r, classes, language, n_samples[i]);
        return SORNAK_STATUS_OK;
    };
    return batch_encoded_loop(&s, batch, s.log_probs.data(), stride, encode_us, f.frontend_us, decode_job);
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<SenseVoiceSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const SenseVoiceModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    SenseVoiceSession & s = *session;
    const SenseVoiceModel & m = *model;
    // A batch hands back exactly its own results.
    s.batch_results.clear();
    s.truncated = 0;
    dump_init();

    const size_t count = static_cast<size_t>(n_utterances);
    BatchFeatures f;
    f.rows.resize(count);
    f.frames.assign(count, 0);
    const int64_t t0 = now_us();
    const auto features_job = [&](int i) {
        if (!pcm[i] || n_samples[i] < 1) return false;
        const size_t at = static_cast<size_t>(i);
        f.frames[at] = m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), f.rows[at], 1);
        return f.frames[at] > 0;
    };
    const bool all_ok = parallel_for(n_utterances, s.run_threads(), features_job);
    f.frontend_us = now_us() - t0;
    if (all_ok) {
        const sornak_status st = run_batch_encode(s, m, params, f, n_samples);
        if (st == SORNAK_STATUS_OK || st == SORNAK_STATUS_ABORTED) return st;
        // Entries a failed pass made (none: it fails before the loop) would be this batch's own.
        s.batch_results.clear();
    }
    return batch_serial_run(&s, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::sensevoice
