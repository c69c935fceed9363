/*
 * Turns encoder frames into token ids on the host, by one of two greedy searches. The transducer
 * path checks the head's sizes, projects all frames once, then alternates between predicting from
 * the last token, labelling frames and committing the LSTM state when a token comes out. The CTC
 * path needs one matrix product for all frames, a log-softmax and a walk along the best path. Both
 * clear their outputs first and append one frame index for each id.
 */
#include "arch/gigaam/decoders.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "debug/dump.h"
#include "decode/ctc_greedy.h"
#include "kernels/host_gemm.h"

namespace sornak::gigaam {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// Widens before multiplying, so large sizes do not overflow int. With a row index as first
// argument it also gives the offset of that row's first value.
size_t area(int64_t rows, int64_t cols) { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

// The matrix products take raw pointers and these sizes, so a head that is too small would be read
// past its end. With h = 4, for example, wx must hold 16 × 4 = 64 values.
bool transducer_sizes_match(const GigaamHostDecoder & dec, int64_t d, int64_t h, int64_t j, int64_t v) {
    if (d < 1 || h < 1 || j < 1 || v < 1 || dec.lstm.empty()) return false;
    const GigaamHostDecoder::Lstm & l = dec.lstm.front();
    return dec.embed.size() == area(v, h) && l.wx.size() == area(4 * h, h) && l.wh.size() == area(4 * h, h) &&
           l.bias.size() == area(4, h) && dec.joint_enc_w.size() == area(j, d) &&
           dec.joint_enc_b.size() == area(1, j) && dec.joint_pred_w.size() == area(j, h) &&
           dec.joint_pred_b.size() == area(1, j) && dec.joint_out_w.size() == area(v, j) &&
           dec.joint_out_b.size() == area(1, v);
}

// The transducer's working state over one utterance.
class Transducer {
  public:
    // Keeps a reference to `dec`, which must outlive the object; `enc` is read during construction
    // alone.
    Transducer(const GigaamHostDecoder & dec, const GigaamHparams & hp, const float * enc, int t_enc)
        : dec_(dec),
          h_(hp.pred_hidden),
          j_(hp.joint_hidden),
          v_(hp.joint_n_classes),
          projected_(area(t_enc, j_)),
          state_h_(h_, 0.0f),
          state_c_(h_, 0.0f),
          next_h_(h_),
          next_c_(h_),
          input_(h_),
          gates_(area(4, h_)),
          pred_(j_),
          hidden_(area(kJointBlockFrames, j_)),
          logits_(area(kJointBlockFrames, v_)) {
        // Every frame's encoder projection at once.
        const int d = hp.d_model;
        host_sgemm_one_thread(t_enc, j_, d, enc, d, dec.joint_enc_w.data(), d, true, projected_.data(), j_);
        for (int t = 0; t < t_enc; ++t)
            for (int k = 0; k < j_; ++k) projected_[area(t, j_) + k] += dec.joint_enc_b[static_cast<size_t>(k)];
    }

    int32_t blank() const { return v_ - 1; }

    // The candidate state after feeding `last` (the zero vector before any token), and the
    // prediction projection of it.
    void predict(int32_t last) {
        // A negative `last` means that no token has been emitted yet.
        if (last < 0)
            std::fill(input_.begin(), input_.end(), 0.0f);
        else
            std::copy_n(dec_.embed.begin() + static_cast<std::ptrdiff_t>(area(last, h_)), h_, input_.begin());
        const GigaamHostDecoder::Lstm & l = dec_.lstm.front();
        // Reads the committed state and writes the candidate, so predicting again without a commit
        // starts from the same state.
        lstm_step(input_.data(), state_h_.data(), state_c_.data(), l.wx.data(), l.wh.data(), l.bias.data(), h_,
                  next_h_.data(), next_c_.data(), gates_.data());
        // The product below adds onto pred_, so the bias is copied in first.
        pred_ = dec_.joint_pred_b;
        host_sgemv_one_thread(j_, h_, dec_.joint_pred_w.data(), h_, next_h_.data(), 1.0f, pred_.data());
    }

    // Accepts the candidate state, which has consumed the token before the one now being emitted.
    // A blank does not commit, so the state advances with tokens and not with frames.
    void commit() {
        state_h_ = next_h_;
        state_c_ = next_c_;
    }

    // The labels of frames t … t + n − 1 under the current prediction, with one joint product.
    const int32_t * block_labels(int t, int n) {
        // `n` may be at most kJointBlockFrames, the number of rows the buffers hold. The pointer
        // returned is to a member array that the next call overwrites.
        for (int f = 0; f < n; ++f) hidden_row(t + f, hidden_.data() + area(f, j_));
        host_sgemm_one_thread(n, v_, j_, hidden_.data(), j_, dec_.joint_out_w.data(), j_, true, logits_.data(), v_);
        for (int f = 0; f < n; ++f) {
            float * row = logits_.data() + area(f, v_);
            for (int k = 0; k < v_; ++k) row[k] += dec_.joint_out_b[static_cast<size_t>(k)];
            // Raw logits are enough here, since a soft-max would not change which class is
            // largest.
            labels_[f] = argmax_first(row, v_);
        }
        return labels_;
    }

    // The label of frame t under the current prediction.
    int32_t frame_label(int t) {
        // Borrows the first row of the block buffers; labels_ is left alone.
        hidden_row(t, hidden_.data());
        std::copy(dec_.joint_out_b.begin(), dec_.joint_out_b.end(), logits_.begin());
        host_sgemv_one_thread(v_, j_, dec_.joint_out_w.data(), j_, hidden_.data(), 1.0f, logits_.data());
        return argmax_first(logits_.data(), v_);
    }

  private:
    void hidden_row(int t, float * row) const {
        const float * p = projected_.data() + area(t, j_);
        for (int k = 0; k < j_; ++k) row[k] = std::max(p[k] + pred_[static_cast<size_t>(k)], 0.0f);
    }

    const GigaamHostDecoder & dec_;
    // Declared ahead of the vectors because members are initialised in declaration order and the
    // vectors' sizes are computed from these.
    int h_, j_, v_;
    std::vector<float> projected_;
    std::vector<float> state_h_, state_c_, next_h_, next_c_, input_, gates_, pred_, hidden_, logits_;
    int32_t labels_[kJointBlockFrames] = {};
};

}  // namespace

void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int hidden, float * h_out, float * c_out, float * gates) {
    // Both products accumulate into `gates`, so the bias has to be there before them.
    std::copy_n(bias, 4 * hidden, gates);
    host_sgemv_one_thread(4 * hidden, hidden, wx, hidden, x, 1.0f, gates);
    host_sgemv_one_thread(4 * hidden, hidden, wh, hidden, h, 1.0f, gates);
    for (int j = 0; j < hidden; ++j) {
        // With hidden = 2 the blocks start at 0, 2, 4 and 6. If all gate sums are 0, then i = f =
        // o = 0.5 and g = 0, so c = 2 gives c' = 1 and h' = 0.5 · tanh(1) ≈ 0.38.
        const float i = sigmoid(gates[j]), f = sigmoid(gates[hidden + j]);
        const float g = std::tanh(gates[2 * hidden + j]), o = sigmoid(gates[3 * hidden + j]);
        c_out[j] = f * c[j] + i * g;
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

sornak_status rnnt_greedy_decode(const GigaamHostDecoder & dec, const GigaamHparams & hp, const float * enc, int t_enc,
                                 int max_symbols, std::vector<int32_t> * ids, std::vector<int32_t> * frames) {
    ids->clear();
    frames->clear();
    // No frames is a valid, empty result here, whereas ctc_greedy_decode rejects it.
    if (t_enc <= 0) return SORNAK_STATUS_OK;
    if (!enc || !transducer_sizes_match(dec, hp.d_model, hp.pred_hidden, hp.joint_hidden, hp.joint_n_classes)) {
        log_message(kLogError, "gigaam decoder (rnnt): host head does not match the model's sizes");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    Transducer joint(dec, hp, enc, t_enc);
    const auto emit = [&](int32_t label, int t) {
        ids->push_back(label);
        frames->push_back(t);
        joint.commit();
    };
    int32_t last = -1;
    // Starts true so that the first pass predicts from the zero vector.
    bool stale = true;  // the last emitted token has not been fed to the prediction network
    int t = 0;
    while (t < t_enc) {
        if (stale) {
            joint.predict(last);
            stale = false;
        }
        // Runs of blank frames cost one joint product per block.
        const int n = std::min(t_enc - t, kJointBlockFrames);
        const int32_t * labels = joint.block_labels(t, n);
        // The block's labels hold up to and including the first token; later ones were computed
        // with a prediction that this token makes outdated. If frame 5 of a block starting at t =
        // 0 is the first non-blank, t moves to 5 and labels 6 onwards are dropped. An all-block
        // blank run moves t by n and keeps the prediction.
        const int f =
            static_cast<int>(std::find_if(labels, labels + n, [&](int32_t l) { return l != joint.blank(); }) - labels);
        if (f == n) {
            t += n;
            continue;
        }
        t += f;
        emit(last = labels[f], t);
        // Counting starts at 1 for the token taken from the block. With max_symbols = 10, up to
        // nine more follow at this frame before the search is forced on.
        for (int emitted = 1;; ++emitted) {
            if (emitted >= max_symbols) {
                ++t;
                // The last token is committed but not yet fed, so the outer loop must predict
                // before labelling the next frame.
                stale = true;
                break;
            }
            joint.predict(last);
            const int32_t k = joint.frame_label(t);
            // The prediction already includes `last`, so `stale` stays false and the next block
            // uses it as it is.
            if (k == joint.blank()) {
                ++t;
                break;
            }
            emit(last = k, t);
        }
    }
    return SORNAK_STATUS_OK;
}

sornak_status ctc_greedy_decode(const GigaamHostDecoder & dec, const GigaamHparams & hp, const float * enc, int t_enc,
                                std::vector<int32_t> * ids, std::vector<int32_t> * frames) {
    ids->clear();
    frames->clear();
    const int d = hp.d_model, v = hp.head_n_classes;
    if (!enc || t_enc <= 0 || d <= 0 || v <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (dec.ctc_w.size() != area(v, d) || dec.ctc_b.size() != area(1, v)) {
        log_message(kLogError,
                    "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                    dec.ctc_w.size(), d * v, dec.ctc_b.size(), v);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> logits(area(t_enc, v));
    host_sgemm_one_thread(t_enc, v, d, enc, d, dec.ctc_w.data(), d, true, logits.data(), v);
    for (int t = 0; t < t_enc; ++t)
        for (int k = 0; k < v; ++k) logits[area(t, v) + k] += dec.ctc_b[static_cast<size_t>(k)];
    const int64_t shape[2] = {t_enc, v};
    // Dumped now because the log-softmax below overwrites the logits in place.
    dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.logits_raw");
    log_softmax_rows(logits.data(), t_enc, v);
    dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.log_probs");
    CtcGreedyOptions options;
    options.blank = static_cast<int32_t>(v - 1);
    std::vector<CtcEmission> path;
    ctc_greedy_path(logits.data(), static_cast<int>(v), static_cast<int>(t_enc), options, &path);
    for (const CtcEmission & e : path) {
        ids->push_back(e.id);
        frames->push_back(e.frame);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::gigaam
