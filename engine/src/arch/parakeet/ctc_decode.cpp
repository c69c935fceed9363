// Greedy CTC decoding: one BLAS product for every frame's logits, then host loops.
#include <cblas.h>
#include <ggml.h>

#include <cmath>

#include "arch/parakeet/decoder_math.h"
#include "arch/parakeet/host_decoder.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::parakeet {

// Expects T rows of d_enc floats and appends the tokens to `out` without clearing it. The thread
// count is not used.
sornak_status decode_ctc(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int /*n_threads*/,
                         std::vector<DecodedToken> & out) {
    if (!enc_out || T <= 0 || d_enc <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (d_enc != dec.ctc_input_width) {
        log_message(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                    dec.ctc_input_width);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int C = dec.ctc_classes;
    // The matrix product below reads C * d_enc weights without checking, so the sizes must match
    // exactly. At least one class besides the blank is required.
    if (C < 2 || dec.ctc_blank < 0 || dec.ctc_blank >= C ||
        dec.ctc_weight.size() != static_cast<size_t>(C) * static_cast<size_t>(d_enc) ||
        dec.ctc_bias.size() != static_cast<size_t>(C)) {
        log_message(kLogError, "parakeet decoder (ctc): decoder head is inconsistent");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    const int64_t t0 = ggml_time_us();
    std::vector<float> logp(static_cast<size_t>(T) * static_cast<size_t>(C));
    // The weights are stored as C rows of d_enc values, hence the transpose: (T x d_enc) times
    // (d_enc x C) gives one row of C scores per frame.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, C, d_enc, 1.0f, enc_out, d_enc, dec.ctc_weight.data(),
                d_enc, 0.0f, logp.data(), C);
    for (int j = 0; j < T; ++j) {
        float * row = logp.data() + static_cast<size_t>(j) * C;
        for (int c = 0; c < C; ++c) row[c] += dec.ctc_bias[c];
    }
    const int64_t proj_us = ggml_time_us() - t0;
    // After this step exp(row[k]) is the probability of class k, which is stored with the token.
    for (int j = 0; j < T; ++j) log_softmax_in_place(logp.data() + static_cast<size_t>(j) * C, C);

    if (dump_enabled()) {
        const int64_t row_shape[1] = {C};
        const int64_t all_shape[2] = {T, C};
        dump_host_f32("dec.ctc.logprobs.0", logp.data(), C, row_shape, 1, "decoder.ctc.logprobs.0");
        dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(T) * C, all_shape, 2,
                      "decoder.ctc.logprobs");
    }

    const size_t n_before = out.size();
    // No class has the id -1, so a token in the first frame counts as new.
    int prev = -1;
    // For the best classes a, a, blank, a, b this emits a at frame 0, a at frame 3 and b at frame
    // 4.
    for (int j = 0; j < T; ++j) {
        const float * row = logp.data() + static_cast<size_t>(j) * C;
        const int k = argmax_first(row, C);
        // A repeat only collapses when nothing lies between; a blank between makes it a new token.
        if (k != prev && k != dec.ctc_blank) out.push_back({k, std::exp(row[k]), j, 1});
        prev = k;
    }
    log_message(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T,
                static_cast<double>(proj_us) / 1000.0, static_cast<int>(out.size() - n_before));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
