/*
 * Moves inputs and results between host memory and the tensors of decoder graphs that are already
 * allocated. Decoding needs the cross rows first, then the prompt, then one token per step, either
 * through a graph with just token and position inputs or through a fixed-window graph that also
 * takes a write index and a mask. The cache counters change only after a successful compute, so a
 * failed step leaves them at the last good position.
 */
#include "decode/encdec_step_io.h"

#include <algorithm>
#include <cmath>

#include "backend/graph_compute.h"

namespace sornak {

// The byte count comes from the vector, so the tensor must have room for that many values.
void upload_i32(ggml_tensor * t, const std::vector<int32_t> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int32_t));
}

int32_t read_i32(const ggml_tensor * t) {
    int32_t id = -1;
    ggml_backend_tensor_get(t, &id, 0, sizeof id);
    return id;
}

int32_t last_row_argmax(const ggml_tensor * logits) {
    const int64_t v = logits->ne[0], rows = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(v));
    // Fetches the last row alone instead of the whole tensor: with 5 rows the offset is 4 × nb[1]
    // bytes. There must be at least one row.
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(rows - 1) * logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

void upload_prompt(ggml_tensor * token_ids, ggml_tensor * pos_ids, ggml_tensor * causal_mask,
                   const std::vector<int32_t> & prompt) {
    const size_t n = prompt.size();
    std::vector<int32_t> positions(n);
    for (size_t i = 0; i < n; ++i) positions[i] = static_cast<int32_t>(i);
    upload_i32(token_ids, prompt);
    upload_i32(pos_ids, positions);
    // A single token has no later position to hide, so its mask is not uploaded; the same goes for
    // a graph without an F32 mask.
    if (n < 2 || !causal_mask || causal_mask->type != GGML_TYPE_F32) return;
    std::vector<float> mask(n * n);
    // q is the attending position and k the one attended to: for n = 3, row 1 is 0, 0, −1e9.
    for (size_t q = 0; q < n; ++q)
        for (size_t k = 0; k < n; ++k) mask[q * n + k] = k <= q ? 0.0f : -1e9f;
    ggml_backend_tensor_set(causal_mask, mask.data(), 0, ggml_nbytes(causal_mask));
}

ggml_status compute_cross_kv(ggml_backend_sched_t sched, int threads, const EncDecCrossKvGraph & g,
                             const std::vector<float> & encoder_out, EncDecKvCache & kv) {
    // The size is the tensor's, so encoder_out must hold at least that many bytes.
    ggml_backend_tensor_set(g.encoder_out, encoder_out.data(), 0, ggml_nbytes(g.encoder_out));
    const ggml_status st = compute_graph(sched, g.graph, threads);
    if (st == GGML_STATUS_SUCCESS) kv.cross_ready = true;
    return st;
}

ggml_status compute_token_step(ggml_backend_sched_t sched, int threads, ggml_cgraph * graph, ggml_tensor * token_ids,
                               ggml_tensor * pos_ids, const ggml_tensor * argmax, int32_t last, int32_t p,
                               EncDecKvCache & kv, int32_t * next) {
    upload_i32(token_ids, {last});
    upload_i32(pos_ids, {p});
    const ggml_status st = compute_graph(sched, graph, threads);
    if (st != GGML_STATUS_SUCCESS) return st;
    // Both counters are set from p, not incremented, so the caller's p decides how much the cache
    // is taken to hold.
    kv.n_past = kv.n_written = p + 1;
    *next = read_i32(argmax);
    return GGML_STATUS_SUCCESS;
}

void WindowSteps::open(const EncDecStepGraph & g, int32_t n_prompt) {
    g_ = g;
    mask_.assign(static_cast<size_t>(std::max(g.window, 0)), ggml_fp32_to_fp16(-INFINITY));
    // With a window of 8 and n_prompt = 5, columns 0 to 4 open and 5 to 7 stay closed until a step
    // reaches them.
    for (int32_t k = 0; k < n_prompt && k < g.window; ++k) mask_[static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
}

ggml_status WindowSteps::step(ggml_backend_sched_t sched, int threads, EncDecKvCache & kv, int32_t last, int32_t p,
                              int32_t * next) {
    // The row index is uploaded as 64 bits, unlike the token and the position, so p is widened
    // first.
    const int64_t row = p;
    upload_i32(g_.token_id, {last});
    upload_i32(g_.pos_id, {p});
    ggml_backend_tensor_set(g_.kv_idx, &row, 0, sizeof row);
    // Opened columns stay open for later steps, so the positions must follow on from the prompt
    // without gaps; a skipped one would remain hidden.
    mask_[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g_.mask, mask_.data(), 0, ggml_nbytes(g_.mask));
    const ggml_status st = compute_graph(sched, g_.graph, threads);
    if (st != GGML_STATUS_SUCCESS) return st;
    kv.n_past = kv.n_written = p + 1;
    *next = read_i32(g_.argmax);
    return GGML_STATUS_SUCCESS;
}

}  // namespace sornak
