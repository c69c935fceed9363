/*
 * Runs one decoder step at a time for a whole batch, with one cache sequence and one mask row per
 * utterance. Opening prepares the cache, computes the cross keys and values once, and builds the
 * first step graph. After that each position needs prepare_batched_step and then run_batched_step,
 * after which the logits can be read. The host copy of the self mask records which positions may
 * be seen, and it must always match the current window size.
 */
#include "arch/whisper/run_batch_steps.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "arch/whisper/model.h"
#include "arch/whisper/passes.h"
#include "arch/whisper/session.h"
#include "core/log.h"

namespace sornak::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kCrossContext = 16 * kMiB, kStepContext = 32 * kMiB;
constexpr int kSiteCross = 5, kSiteStep = 6;
constexpr int kFirstWindow = 64;
// Room for a whole attempt after the prompt.
constexpr int kSelfSlack = 256;

sornak_status fail(sornak_status status, const char * message) {
    log_message(kLogError, "%s", message);
    return status;
}

// Copies raw bytes without conversion, so T must match the tensor's element type and the tensor
// must already be allocated.
template <typename T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

}  // namespace

sornak_status BatchSteps::open(const std::vector<BatchUtterance> & utterances, int t_max, int length) {
    const WhisperHparams & hp = m_.hparams;
    const int d = hp.decoder_d_model;
    t_max_ = t_max;
    // Capacity doubles from 256 until the prompt and the slack fit, then is cut to the model's
    // limit. With a prompt of 4 tokens, 256 is less than 260, so it becomes 512, and a limit of
    // 448 brings it to 448.
    capacity_ = kSelfSlack;
    while (capacity_ < length + kSelfSlack) capacity_ *= 2;
    capacity_ = std::min(capacity_, hp.decoder_max_target_positions);
    const ggml_type type = kv_element_type(m_, s_.kv_type);
    // The element type is compared as well as the shape, since a cache of another type cannot be
    // reused. An unfit cache is freed before the new one is made, so the two never take memory
    // together.
    if (encdec_kv_cache_fits(s_.kv, n_, t_max_, capacity_) && s_.kv.k_self->type == type) {
        encdec_kv_cache_rewind(&s_.kv, true);
    } else {
        kv_cache_free(&s_.kv);
        if (!kv_cache_init_batched(&s_.kv, m_.backends.primary, capacity_, t_max_, d, hp.decoder_n_layers, n_, type))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run_batch: kv_cache_init_batched failed");
    }

    std::vector<float> encoder_out;
    // The cross mask is kept in a member because every rebuilt step graph needs it uploaded again.
    pack_cross_batch(utterances, t_max_, static_cast<size_t>(d), &encoder_out, &cross_mask_);
    if (!ensure_compute_ctx(s_, kCrossContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const CrossKvGraph cross = build_cross_kv_graph_batched(s_.run_ctx, m_.weights, hp, s_.kv, t_max_, n_);
    if (!cross.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = ensure_scheduler(s_, m_); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s_, cross.graph, kSiteCross, t_max_))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run_batch: alloc_graph failed (cross_kv)");
    upload(cross.encoder_out, encoder_out);
    if (const sornak_status st = compute_graph(s_, cross.graph, "cross_kv"); st != SORNAK_STATUS_OK) return st;
    // Set only once the cross pass has succeeded.
    s_.kv.cross_ready = true;

    int window = kFirstWindow;
    // The first window is halved until it fits: a capacity of 448 keeps 64, a capacity of 20 gives
    // 16.
    while (window > capacity_) {
        if (window / 2 < 2) {
            window = capacity_;
            break;
        }
        window /= 2;
    }
    self_mask_.assign(static_cast<size_t>(n_) * window, ggml_fp32_to_fp16(-INFINITY));
    return build_batched_step(window);
}

// Window and graph are kept. Old cache rows remain but are masked out, and the device sees the
// cleared mask with the next step's upload.
void BatchSteps::rewind() { std::fill(self_mask_.begin(), self_mask_.end(), ggml_fp32_to_fp16(-INFINITY)); }

// self_mask_ must already be sized for this window, as both callers do. Token ids, positions and
// the self mask are uploaded by each step instead.
sornak_status BatchSteps::build_batched_step(int window) {
    if (!ensure_compute_ctx(s_, kStepContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    graph_ = build_step_graph_batched(s_.run_ctx, m_.weights, m_.hparams, s_.kv, window, t_max_, n_, s_.flash_decoder);
    if (!graph_.graph || !graph_.logits_raw) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s_, graph_.graph, kSiteStep, window))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run_batch: alloc_graph failed (step)");
    upload(graph_.cross_mask, cross_mask_);
    window_ = window;
    return SORNAK_STATUS_OK;
}

sornak_status BatchSteps::prepare_batched_step(int k) {
    if (k < window_) return SORNAK_STATUS_OK;
    int window = window_;
    while (window <= k && window < capacity_) window *= 2;
    window = std::min(window, capacity_);
    // The row length changes with the window, so the mask is laid out anew. Positions 0 to k - 1
    // are reopened, which relies on all of them having been run in this pass.
    self_mask_.assign(static_cast<size_t>(n_) * window, ggml_fp32_to_fp16(-INFINITY));
    for (int r = 0; r < n_; ++r)
        std::fill_n(self_mask_.begin() + static_cast<std::ptrdiff_t>(r) * window, k, ggml_fp32_to_fp16(0.0f));
    return build_batched_step(window);
}

// Opens column k in every row while earlier columns stay open. With 3 utterances, a window of 64
// and k = 5, entries 5, 69 and 133 are opened.
sornak_status BatchSteps::run_batched_step(int k, const std::vector<int32_t> & tokens) {
    positions_.assign(static_cast<size_t>(n_), k);
    rows_.assign(static_cast<size_t>(n_), k);
    for (int r = 0; r < n_; ++r)
        self_mask_[static_cast<size_t>(r) * window_ + static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
    upload(graph_.token_ids, tokens);
    upload(graph_.pos_ids, positions_);
    upload(graph_.kv_idx, rows_);
    upload(graph_.self_mask, self_mask_);
    return compute_graph(s_, graph_.graph, nullptr);
}

std::vector<float> & BatchSteps::download_logits() {
    logits_.resize(static_cast<size_t>(ggml_nelements(graph_.logits_raw)));
    ggml_backend_tensor_get(graph_.logits_raw, logits_.data(), 0, logits_.size() * sizeof(float));
    return logits_;
}

}  // namespace sornak::whisper
