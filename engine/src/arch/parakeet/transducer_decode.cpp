// Greedy TDT and RNN-T decoding: the predictor runs only after an emission (blank steps reuse its
// output), the joint runs once per step on the frame's precomputed encoder projection.
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "arch/parakeet/decoder_backend.h"
#include "arch/parakeet/decoder_math.h"
#include "arch/parakeet/host_decoder.h"
#include "backend/threads.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::parakeet {
namespace {

struct StepTimes {
    int64_t proj_us = 0, pred_us = 0, joint_us = 0, conf_us = 0;
    double ms(int64_t us) const { return static_cast<double>(us) / 1000.0; }
    double total_ms() const { return ms(proj_us + pred_us + joint_us + conf_us); }
};

// The shapes the decoding loop relies on; the load guarantees them for a file's decoder.
bool transducer_head_consistent(const HostDecoder & dec, bool tdt) {
    const PredictorWeights & p = dec.predictor;
    const JointWeights & j = dec.joint;
    const int64_t extra = tdt ? static_cast<int64_t>(dec.durations.size()) : 0;
    const bool ok = p.vocab >= 2 && dec.blank >= 0 && dec.blank < p.vocab && j.pred_hidden == p.hidden &&
                    static_cast<int64_t>(j.n_out) >= p.vocab + extra && (!tdt || extra >= 1) &&
                    p.embed.size() == static_cast<size_t>(p.vocab) * static_cast<size_t>(p.hidden);
    if (!ok) log_message(kLogError, "parakeet decoder: decoder head is inconsistent");
    return ok;
}

// One decode call's predictor and joint, its states and the projected encoder frames.
class Transducer {
  public:
    explicit Transducer(const HostDecoder & dec) : dec_(dec) {}

    // Builds both graphs and projects every frame. `start` (may be null) is the state to start
    // from; otherwise decoding starts from zeros.
    sornak_status open(const float * enc_out, int T, int d_enc, int n_threads, const LstmState * start,
                       int32_t last_token, const char * proj_failure) {
        const bool pred_ok = build_predictor_graph(pred_, dec_.predictor, threads_or_default(n_threads));
        const bool joint_ok = pred_ok && build_joint_graph(joint_, dec_.joint, pred_.backend.get(), pred_.threads);
        if (!pred_ok || !joint_ok) {
            log_message(kLogError, "parakeet decoder: ggml decode graph build failed");
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        const int L = static_cast<int>(dec_.predictor.layers.size());
        const int H = dec_.predictor.hidden;
        if (start) {
            cur_ = *start;
        } else {
            cur_.reset(L, H);
        }
        next_.reset(L, H);
        last_ = last_token;
        const int64_t t0 = ggml_time_us();
        const bool proj_ok = project_encoder(dec_.joint, pred_.backend.get(), pred_.threads, enc_out, T, d_enc, proj_);
        times_.proj_us += ggml_time_us() - t0;
        if (!proj_ok) {
            log_message(kLogError, "%s", proj_failure);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        return SORNAK_STATUS_OK;
    }

    // Predictor (unless its output can be reused) and joint on frame t; false on a failed step.
    bool step(int t) {
        if (!pred_out_) {
            const int64_t t0 = ggml_time_us();
            pred_out_ = predictor_step(dec_.predictor, pred_, last_, cur_, next_, embed_);
            times_.pred_us += ggml_time_us() - t0;
            if (!pred_out_) return false;
        }
        const int64_t t0 = ggml_time_us();
        const float * frame = proj_.data() + static_cast<size_t>(t) * static_cast<size_t>(dec_.joint.hidden);
        const bool ok = joint_step(dec_.joint, joint_, frame, pred_out_, logits_);
        times_.joint_us += ggml_time_us() - t0;
        return ok;
    }

    // Token class of the last step (over the V token logits).
    int token() const { return argmax_first(logits_.data(), dec_.predictor.vocab); }

    // Appends token k of the last step: the predictor consumes it next, from the state that led to it.
    void emit(int k, int frame, int duration, std::vector<DecodedToken> & out) {
        const int64_t t0 = ggml_time_us();
        const float conf = entropy_confidence(logits_.data(), dec_.predictor.vocab, conf_scratch_);
        times_.conf_us += ggml_time_us() - t0;
        out.push_back({k, conf, frame, duration});
        std::swap(cur_, next_);
        last_ = k;
        pred_out_ = nullptr;
    }

    // The first step's embedding input, predictor state and joint output.
    void dump_first_step() const {
        if (!dump_enabled()) return;
        const int64_t H = dec_.predictor.hidden;
        dump_host_f32("dec.embed.0", embed_.data(), H, &H, 1, "decoder.embed");
        char name[64];
        for (size_t l = 0; l < next_.h.size(); ++l) {
            std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
            dump_host_f32(name, next_.h[l].data(), H, &H, 1, "decoder.lstm");
            std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
            dump_host_f32(name, next_.c[l].data(), H, &H, 1, "decoder.lstm");
        }
        const int64_t N = static_cast<int64_t>(logits_.size());
        dump_host_f32("dec.joint.0", logits_.data(), N, &N, 1, "decoder.joint");
    }

    const std::vector<float> & logits() const { return logits_; }
    const StepTimes & times() const { return times_; }
    LstmState & current_state() { return cur_; }
    int32_t last_token() const { return last_; }

  private:
    const HostDecoder & dec_;
    PredictorGraph pred_;  // owns the back end the joint graph runs on: declared first, freed last
    JointGraph joint_;
    std::vector<float> proj_;  // T rows of J
    LstmState cur_, next_;
    int32_t last_ = -1;
    const float * pred_out_ = nullptr;  // top-layer h of next_; null: the predictor must run
    std::vector<float> logits_, embed_, conf_scratch_;
    StepTimes times_;
};

sornak_status check_input(const float * enc_out, int T, int d_enc) {
    return (!enc_out || T <= 0 || d_enc <= 0) ? SORNAK_STATUS_INVALID_ARGUMENT : SORNAK_STATUS_OK;
}

// The frames' width against the joint's, then the head's shapes; `who` starts the mismatch message.
sornak_status check_head(const HostDecoder & dec, int d_enc, bool tdt, const char * who) {
    if (d_enc != dec.joint.enc_width) {
        log_message(kLogError, "%s: enc d_model mismatch (got %d, expected %d)", who, d_enc, dec.joint.enc_width);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    return transducer_head_consistent(dec, tdt) ? SORNAK_STATUS_OK : SORNAK_STATUS_INVALID_ARGUMENT;
}

// Steps a decode call may take over T frames.
int64_t step_cap(int T) { return 16LL * T + 1024; }

struct LoopEnd {
    bool failed = false;  // a predictor or joint step failed
    bool capped = false;  // stopped on the step cap with frames left
    int64_t steps = 0;
};

// The RNN-T loop shared by the utterance and stream decoders.
LoopEnd rnnt_loop(Transducer & tr, const HostDecoder & dec, int T, int frame_offset, bool dump,
                  std::vector<DecodedToken> & out) {
    const int64_t cap = step_cap(T);
    const int M = dec.max_symbols;
    LoopEnd end;
    int t = 0;
    int on_frame = 0;
    while (t < T) {
        if (!tr.step(t)) {
            end.failed = true;
            return end;
        }
        if (dump && end.steps == 0) tr.dump_first_step();
        ++end.steps;
        const int k = tr.token();
        if (k == dec.blank) {
            ++t;
            on_frame = 0;
        } else {
            tr.emit(k, frame_offset + t, 1, out);
            if (M >= 1 && ++on_frame >= M) {
                ++t;
                on_frame = 0;
            }
        }
        if (end.steps >= cap) break;
    }
    end.capped = t < T;
    return end;
}

}  // namespace

sornak_status decode_tdt(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out) {
    if (check_input(enc_out, T, d_enc) != SORNAK_STATUS_OK) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (const sornak_status st = check_head(dec, d_enc, true, "parakeet decoder")) return st;

    Transducer tr(dec);
    if (const sornak_status st =
            tr.open(enc_out, T, d_enc, n_threads, nullptr, -1, "parakeet decoder: enc_proj graph failed"))
        return st;

    const int V = dec.predictor.vocab;
    const int n_dur = static_cast<int>(dec.durations.size());
    const int M = dec.max_symbols;
    const bool global = dec.global_symbol_budget;
    const int64_t cap = step_cap(T);
    int64_t budget = static_cast<int64_t>(M) * T;
    int64_t steps = 0;
    int t = 0;
    int s = 0;  // steps on this frame (per-frame mode)
    bool capped = false;
    const size_t n_before = out.size();
    while (t < T) {
        if (steps >= cap) {
            capped = true;
            break;
        }
        if (global && budget < 1) break;
        if (!tr.step(t)) return SORNAK_STATUS_BACKEND_ERROR;
        if (steps == 0) tr.dump_first_step();
        const int k = tr.token();
        const float * logits = tr.logits().data();
        int d = n_dur >= 2 ? dec.durations[argmax_first(logits + V, n_dur)] : dec.durations[0];
        const bool blank = k == dec.blank;
        // The token keeps the duration the model chose, even one past the last frame.
        if (!blank) tr.emit(k, t, d, out);
        // Such a duration ends the utterance; t + d must not overflow into the frames.
        d = std::min(d, T - t);
        ++steps;
        if (global) {
            if (blank && d == 0) d = 1;
            t += d;
            --budget;
        } else if (d > 0) {
            t += d;
            s = 0;
        } else if (M >= 1 && s + 1 >= M) {
            ++t;
            s = 0;
        } else if (blank && M >= 1 && steps + (M - s - 1) < cap) {
            // This blank would repeat on this frame until the symbol limit: charge those steps at once.
            steps += M - s - 1;
            ++t;
            s = 0;
        } else {
            ++s;
        }
    }
    const StepTimes & tm = tr.times();
    log_message(kLogDebug,
                "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                "total=%.1f ms  per_iter=%.0f us",
                static_cast<int>(steps), static_cast<int>(out.size() - n_before), T, tm.ms(tm.proj_us),
                tm.ms(tm.pred_us), tm.ms(tm.joint_us), tm.ms(tm.conf_us), tm.total_ms(),
                static_cast<double>(tm.pred_us + tm.joint_us) / static_cast<double>(steps > 0 ? steps : 1));
    if (capped && !global) {
        log_message(kLogError, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                    static_cast<int>(cap));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

sornak_status decode_rnnt(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int n_threads,
                          std::vector<DecodedToken> & out) {
    if (check_input(enc_out, T, d_enc) != SORNAK_STATUS_OK) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (const sornak_status st = check_head(dec, d_enc, false, "parakeet decoder (rnnt)")) return st;

    Transducer tr(dec);
    if (const sornak_status st =
            tr.open(enc_out, T, d_enc, n_threads, nullptr, -1, "parakeet decoder: enc_proj graph failed"))
        return st;
    const size_t n_before = out.size();
    const LoopEnd end = rnnt_loop(tr, dec, T, 0, true, out);
    if (end.failed) return SORNAK_STATUS_BACKEND_ERROR;
    const StepTimes & tm = tr.times();
    log_message(kLogDebug,
                "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms",
                static_cast<int>(end.steps), static_cast<int>(out.size() - n_before), T, tm.ms(tm.proj_us),
                tm.ms(tm.pred_us), tm.ms(tm.joint_us), tm.ms(tm.conf_us), tm.total_ms());
    if (end.capped) {
        log_message(kLogError, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                    static_cast<int>(step_cap(T)));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

sornak_status decode_rnnt_stream(const HostDecoder & dec, const float * enc_out, int T, int d_enc, LstmState & state,
                                 int32_t & last_token, int frame_offset, int n_threads,
                                 std::vector<DecodedToken> & out) {
    if (check_input(enc_out, T, d_enc) != SORNAK_STATUS_OK) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (dec.head_kind != fastconformer::kHeadRnnt) {
        log_message(kLogError,
                    "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is "
                    "not RNN-T");
        return SORNAK_STATUS_NOT_IMPLEMENTED;
    }
    if (const sornak_status st = check_head(dec, d_enc, false, "parakeet decoder (rnnt-stream)")) return st;

    // A carried state of another shape (a fresh stream, another model) starts over from zeros.
    const int L = static_cast<int>(dec.predictor.layers.size());
    const bool carried = state.has_shape(L, dec.predictor.hidden);
    const int32_t start_token = carried ? last_token : -1;
    if (start_token >= dec.predictor.vocab) return SORNAK_STATUS_INVALID_ARGUMENT;

    Transducer tr(dec);
    if (const sornak_status st = tr.open(enc_out, T, d_enc, n_threads, carried ? &state : nullptr, start_token,
                                         "parakeet decoder (rnnt-stream): enc_proj graph failed"))
        return st;
    const LoopEnd end = rnnt_loop(tr, dec, T, frame_offset, false, out);
    if (end.failed) return SORNAK_STATUS_BACKEND_ERROR;
    if (end.capped) {
        log_message(kLogError, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(step_cap(T)));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    state = std::move(tr.current_state());
    last_token = tr.last_token();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
