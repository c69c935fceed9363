// The delay's time conditioning: a sinusoidal embedding of the delay goes through each decoder
// layer's two small matrices once per session and delay, and the layer's feed-forward norm weight
// times (1 + the result) is kept as one row of "ada.scale_all", which the decoder graphs read in
// place of the norm weight.
#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cmath>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/log.h"

namespace sornak::voxtral_realtime {
namespace {

// The context is created with no_alloc, so this room holds tensor and graph descriptions, not
// tensor data.
constexpr size_t kComputeContextBytes = size_t{16} << 20;
constexpr int kSiteAda = 131;

// ada_scales points into the context that s.ada owns, so both are cleared together. The failure
// paths below call this as well, which keeps a half-made tensor from passing for a finished one.
void release_scales(Session & s) {
    s.ada.reset();
    s.ada_scales = nullptr;
    s.ada_delay = -1;
}

// Cosines fill the first half of the embedding and sines the second; values past them stay zero.
// With time_embed_dim 32, delay 6 and a first frequency of 0.5, the angle is 3, so t[0] = cos 3 ≈
// −0.99 and t[16] = sin 3 ≈ 0.14. The embedding must fit in hidden_size values.
std::vector<float> time_embedding(const Model & m, int32_t delay) {
    const Hparams & hp = m.hparams;
    std::vector<float> t(static_cast<size_t>(hp.hidden_size), 0.0f);
    const int64_t half = hp.time_embed_dim / 2;
    if (half < 1) return t;
    std::vector<float> freq(static_cast<size_t>(half));
    ggml_backend_tensor_get(m.weights.inv_freq, freq.data(), 0, freq.size() * sizeof(float));
    for (int64_t k = 0; k < half; ++k) {
        const double angle = static_cast<double>(delay) * static_cast<double>(freq[static_cast<size_t>(k)]);
        t[static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        t[static_cast<size_t>(half + k)] = static_cast<float>(std::sin(angle));
    }
    return t;
}

}  // namespace

sornak_status compute_ada_scales(Session & s, const Model & m, int32_t delay) {
    // The scales depend only on the model and the delay, so a repeated delay costs nothing.
    if (s.ada_scales && s.ada_delay == delay) return SORNAK_STATUS_OK;
    const Hparams & hp = m.hparams;
    const int64_t h = hp.hidden_size, layers = hp.dec_n_layers;
    const std::vector<float> t = time_embedding(m, delay);
    release_scales(s);

    // Only the description of one tensor lives here; its data goes into the backend buffer
    // allocated below and outlasts the compute context.
    ggml_init_params scale_params{4 * ggml_tensor_overhead(), nullptr, true};
    s.ada.ctx = ggml_init(scale_params);
    if (!s.ada.ctx) {
        log_message(kLogError, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * scales = ggml_new_tensor_2d(s.ada.ctx, GGML_TYPE_F32, h, layers);
    ggml_set_name(scales, "ada.scale_all");
    s.ada.buffer = ggml_backend_alloc_ctx_tensors(s.ada.ctx, m.backends.primary);
    if (!s.ada.buffer) {
        release_scales(s);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }

    ggml_init_params compute_params{kComputeContextBytes, nullptr, true};
    const ggml_context_ptr ctx(ggml_init(compute_params));
    if (!ctx) {
        release_scales(s);
        log_message(kLogError, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * in = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, h);
    ggml_set_input(in);
    ggml_tensor * all = nullptr;
    // Each layer's result becomes one row [h, 1], and joining along dimension 1 gives [h, layers].
    // There must be dec_n_layers entries, because the readback asks for h × layers floats.
    for (const AdaLayer & a : m.weights.ada) {
        ggml_tensor * u =
            ggml_mul_mat(ctx.get(), a.linear_2, ggml_gelu_erf(ctx.get(), ggml_mul_mat(ctx.get(), a.linear_1, in)));
        u = ggml_reshape_2d(ctx.get(), u, h, 1);
        all = all ? ggml_concat(ctx.get(), all, u, 1) : u;
    }
    // Without the output mark the allocator could reuse this memory before it is read back.
    ggml_set_output(all);
    ggml_cgraph * graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, all);

    if (s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral_realtime") != SORNAK_STATUS_OK) {
        release_scales(s);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, graph, "voxtral_realtime", kSiteAda, -1)) {
        release_scales(s);
        log_message(kLogError, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // The input has no memory until the scheduler has allocated the graph, so it cannot be filled
    // earlier.
    ggml_backend_tensor_set(in, t.data(), 0, t.size() * sizeof(float));
    if (compute_graph(s.run_sched, graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        release_scales(s);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    std::vector<float> u(static_cast<size_t>(h * layers)), norm(static_cast<size_t>(h));
    ggml_backend_tensor_get(all, u.data(), 0, u.size() * sizeof(float));
    for (int64_t j = 0; j < layers; ++j) {
        ggml_backend_tensor_get(m.weights.dec_layers[static_cast<size_t>(j)].lm.ffn_norm, norm.data(), 0,
                                norm.size() * sizeof(float));
        // Folding the norm weight in here spares the decoder graphs an extra multiplication: a
        // result of 0.25 with a norm weight of 2 is stored as 2.5.
        for (int64_t i = 0; i < h; ++i)
            u[static_cast<size_t>(j * h + i)] =
                (1.0f + u[static_cast<size_t>(j * h + i)]) * norm[static_cast<size_t>(i)];
    }
    ggml_backend_tensor_set(scales, u.data(), 0, u.size() * sizeof(float));
    // The handle and its delay are set last, once the rows are uploaded, so the early return above
    // can rely on them.
    s.ada_scales = scales;
    s.ada_delay = delay;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::voxtral_realtime
