// Times the FastConformer encoder graph at the size of a 0.6B parakeet model (24 blocks, D 1024,
// 8 heads, d_ff 4096, kernel 9, 128 mels, 256 subsampling channels, Q8_0 matrices, F16
// convolutions) on 1, 4, 10 and 20 s of features, as the utterance run does it: one graph per run
// on a back-end scheduler, over the CPU alone and over the automatic back-end choice. Prints
// "encoder <back ends>, <s> s, <n> threads: <ms> ms" (best of 3).
// Usage: parakeet_encoder_bench [threads...]   (default: 4 8)
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/device_select.h"
#include "backend/threads.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"

using namespace sornak;
using namespace sornak::fastconformer;

namespace {

// d_model must divide evenly by n_heads, since the position biases are allocated as d / n_heads by
// n_heads: 1024 / 8 = 128 values per head.
EncoderHparams full_size() {
    EncoderHparams hp;
    hp.n_layers = 24;
    hp.d_model = 1024;
    hp.n_heads = 8;
    hp.d_ff = 4096;
    hp.conv_kernel = 9;
    hp.subsampling_factor = 8;
    hp.subsampling_channels = 256;
    hp.use_bias = false;
    hp.xscaling = true;
    hp.att_context_left = 256;  // the full-attention fallback of an unlimited checkpoint
    hp.att_context_right = 256;
    hp.num_mels = 128;
    return hp;
}

// Every weight of the encoder, allocated in one CPU buffer and filled with small random values.
struct Weights {
    // The tensors' descriptions live in ctx and their data in buffer. Members are destroyed in
    // reverse order, so the data goes before the descriptions.
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    EncoderWeights w;

    explicit Weights(const EncoderHparams & hp, ggml_backend_t backend) {
        // Room for 2,048 descriptions and no data. 12 tensors of the pre-encoder and 26 in each of
        // 24 blocks make 636, so a larger layer count has some way to go before this must grow.
        ctx.reset(ggml_init({ggml_tensor_overhead() * 2048, nullptr, true}));
        const int64_t d = hp.d_model, f = hp.d_ff, s = hp.subsampling_channels, k = hp.conv_kernel;
        // Mel bins left after three halvings that round up: 128 becomes 64, 32, then 16. The
        // formula gives the same, 127 / 2 / 2 / 2 + 1 = 16, so out_w takes 256 * 16 = 4096 inputs.
        const int64_t fe = ((hp.num_mels - 1) / 2 / 2 / 2) + 1;
        auto t = [&](ggml_type type, std::vector<int64_t> ne) {
            return ggml_new_tensor(ctx.get(), type, static_cast<int>(ne.size()), ne.data());
        };
        // ggml puts the row length first, hence {in, out}. Q8_0 packs values in blocks of 32 along
        // that dimension, so `in` must be a multiple of 32, as 1024 and 4096 are.
        auto mat = [&](int64_t in, int64_t out) { return t(GGML_TYPE_Q8_0, {in, out}); };
        auto vec = [&](int64_t n) { return t(GGML_TYPE_F32, {n}); };
        PreEncodeWeights & p = w.pre_encode;
        p.conv0_w = t(GGML_TYPE_F16, {3, 3, 1, s});
        p.conv0_b = vec(s);
        p.conv2_w = t(GGML_TYPE_F16, {3, 3, 1, s});
        p.conv2_b = vec(s);
        p.conv3_w = t(GGML_TYPE_F16, {1, 1, s, s});
        p.conv3_b = vec(s);
        p.conv5_w = t(GGML_TYPE_F16, {3, 3, 1, s});
        p.conv5_b = vec(s);
        p.conv6_w = t(GGML_TYPE_F16, {1, 1, s, s});
        p.conv6_b = vec(s);
        p.out_w = mat(s * fe, d);
        p.out_b = vec(d);
        for (int i = 0; i < hp.n_layers; ++i) {
            EncoderBlockWeights b;
            // A reference into b, so the assignments below fill b itself before push_back copies
            // its tensor pointers.
            ConformerBlockWeights & l = b.layer;
            l.norm_ff1_w = vec(d), l.norm_ff1_b = vec(d);
            l.ff1_linear1_w = mat(d, f), l.ff1_linear2_w = mat(f, d);
            l.norm_attn_w = vec(d), l.norm_attn_b = vec(d);
            l.linear_q_w = mat(d, d), l.linear_k_w = mat(d, d), l.linear_v_w = mat(d, d);
            l.linear_out_w = mat(d, d), l.linear_pos_w = mat(d, d);
            l.pos_bias_u = t(GGML_TYPE_F32, {d / hp.n_heads, hp.n_heads});
            l.pos_bias_v = t(GGML_TYPE_F32, {d / hp.n_heads, hp.n_heads});
            l.norm_conv_w = vec(d), l.norm_conv_b = vec(d);
            l.pointwise1_w = t(GGML_TYPE_F32, {1, d, 2 * d});  // F16 pointwise weights are promoted at load
            l.depthwise_w = t(GGML_TYPE_F16, {k, 1, d});
            l.pointwise2_w = t(GGML_TYPE_F32, {1, d, d});
            l.bn_scale = vec(d), l.bn_shift = vec(d);
            l.norm_ff2_w = vec(d), l.norm_ff2_b = vec(d);
            l.ff2_linear1_w = mat(d, f), l.ff2_linear2_w = mat(f, d);
            l.norm_out_w = vec(d), l.norm_out_b = vec(d);
            w.blocks.push_back(b);
        }
        // Must follow the last tensor creation: it gives memory to the tensors that exist in the
        // context at this moment.
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
        // The fixed seed gives both back-end choices the same weights.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-0.03f, 0.03f);
        for (ggml_tensor * x = ggml_get_first_tensor(ctx.get()); x; x = ggml_get_next_tensor(ctx.get(), x)) {
            const int64_t n = ggml_nelements(x);
            std::vector<float> v(static_cast<size_t>(n));
            // Vectors of length d lie around 1 instead of 0, so the normalisation scales keep the
            // signal's size rather than shrinking it block after block. The test looks at shape
            // alone, so bias and shift vectors of that length get the offset too.
            for (float & e : v) e = u(rng) + (x->ne[1] == 1 && x->ne[0] == d ? 1.0f : 0.0f);
            std::vector<uint8_t> raw(ggml_nbytes(x));
            // F32 data is copied byte for byte; F16 and Q8_0 go through ggml's own converter. For
            // Q8_0, raw is smaller than v: 34 bytes for 32 values.
            if (x->type == GGML_TYPE_F32)
                std::copy_n(reinterpret_cast<const uint8_t *>(v.data()), raw.size(), raw.data());
            else
                ggml_get_type_traits(x->type)->from_float_ref(v.data(), raw.data(), n);
            ggml_backend_tensor_set(x, raw.data(), 0, raw.size());
        }
    }
};

// The time covers what a run repeats: building the graph, placing it, filling the inputs and
// computing. The output is not read back. Any failure aborts, so no figure comes from a partial
// run.
double run_once(const EncoderHparams & hp, const Weights & w, ggml_backend_sched_t sched, int n_frames, int threads) {
    const auto t0 = std::chrono::steady_clock::now();
    // 4 MiB for descriptions only; the scheduler provides the memory for the tensors' data.
    ggml_context * ctx = ggml_init({size_t{4} << 20, nullptr, true});
    const EncoderGraph g = build_encoder_graph(ctx, w.w, hp, n_frames, 43, "CPU", nullptr, 1, 0);
    if (!g.graph) std::abort();
    // Clears the assignments of the previous graph, whose context was freed at the end of the last
    // call. The inputs can be written only after the allocation that follows, because until then
    // they have no memory.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) std::abort();
    std::vector<float> mel(static_cast<size_t>(n_frames) * hp.num_mels, 0.1f), table, inv, mask;
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    fill_encoder_pos_table(g, hp, table, inv);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    // Present only in graphs that use a mask. Its size follows the encoder's output length, taken
    // from the built graph rather than worked out again here.
    if (g.chunk_mask_in) {
        fill_encoder_chunk_mask(g, hp, static_cast<int>(g.output->ne[1]), mask);
        ggml_backend_tensor_set(g.chunk_mask_in, mask.data(), 0, ggml_nbytes(g.chunk_mask_in));
    }
    set_backend_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) std::abort();
    // Freed only after the compute, which still walks the graph stored in it.
    ggml_free(ctx);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<int> threads;
    for (int i = 1; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) threads = {4, 8};
    const EncoderHparams hp = full_size();
    // The CPU alone, and the automatic choice a model load makes (accelerators before the CPU).
    for (const uint32_t request : {uint32_t{SORNAK_BACKEND_CPU}, uint32_t{SORNAK_BACKEND_AUTO}}) {
        // Declared before the weights and the scheduler, so it is destroyed after them; both work
        // on its back ends.
        BackendSet set;
        if (select_backends(request, nullptr, "bench", &set) != SORNAK_STATUS_OK || !set.primary) {
            std::fprintf(stderr, "no back end\n");
            return 1;
        }
        const Weights w(hp, set.primary);
        // One scheduler serves all lengths and thread counts of this back-end choice. 8192 is its
        // node capacity, which the encoder graph has to fit.
        const ggml_backend_sched_ptr sched(ggml_backend_sched_new(
            set.backends.data(), nullptr, static_cast<int>(set.backends.size()), 8192, false, true));
        std::string names;
        for (ggml_backend_t b : set.backends) names += std::string(names.empty() ? "" : "+") + ggml_backend_name(b);
        for (int n : threads)
            for (int seconds : {1, 4, 10, 20}) {
                // 100 feature frames per second plus one: 1 s gives 101 and 20 s gives 2001.
                const int n_frames = seconds * 100 + 1;
                run_once(hp, w, sched.get(), n_frames, n);  // warm-up
                double best = 1e30;
                // The warm-up has already grown the scheduler's buffers for this length, so the
                // three timed runs do not pay for it. The minimum drops runs that other work
                // slowed down.
                for (int r = 0; r < 3; ++r) best = std::min(best, run_once(hp, w, sched.get(), n_frames, n));
                std::printf("encoder %s, %d s, %d threads: %.1f ms\n", names.c_str(), seconds, n, best);
            }
    }
    return 0;
}
