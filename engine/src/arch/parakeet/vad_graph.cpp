/*
 * Lays out a graph that turns a mel window into one speech probability per subsampled frame.
 * build_vad_graph runs the encoder's subsampling block and chains the head's three layers onto it,
 * all inside the caller's context. Nothing is computed here: the caller allocates the graph, fills
 * mel_in, and the masks under length masking, and then computes. A failed build returns a record
 * whose graph is null.
 */
#include "arch/parakeet/vad_graph.h"

#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/encoder_graph.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::parakeet {

namespace {

constexpr size_t kVadGraphNodes = 1024;

// A (1, IN, OUT) pointwise kernel as the (IN, OUT) matrix it is.
ggml_tensor * as_matrix(ggml_context * ctx, ggml_tensor * w) { return ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]); }

}  // namespace

VadGraph build_vad_graph(ggml_context * ctx, const fastconformer::EncoderWeights & w,
                         const fastconformer::EncoderHparams & hp, int n_frames, const char * backend_name) {
    VadGraph g;
    if (!ctx || n_frames <= 0 || !hp.has_vad || !w.vad_proj_w) {
        log_message(kLogError, "parakeet vad: invalid arg (no vad head or empty mel)");
        return g;
    }
    ggml_tensor * mel = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "vad.mel.in", n_frames, hp.num_mels, 1, 1);
    if (!mel) return g;
    const ConvPathFlags flags = fastconformer::encoder_conv_paths(hp, backend_name);
    PreEncodeMasks masks;
    ggml_tensor * x = conformer::pre_encode(ctx, w.pre_encode, mel, flags, "vad.pre_encode", "parakeet vad",
                                            hp.length_masking ? &masks : nullptr);
    if (!x) return VadGraph{};
    x = ggml_cont(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]));  // (D, T)
    ggml_tensor * proj = name_tensor(ggml_silu(ctx, linear(ctx, as_matrix(ctx, w.vad_proj_w), w.vad_proj_b, x)),
                                     "vad.proj");  // (hidden, T)
    // The context convolution runs over time: channels second.
    const int kernel = hp.vad_context_kernel;
    // The transpose is only a view, so ggml_cont makes it a real (T, hidden) tensor. Padding of
    // kernel / 2 keeps the length for an odd kernel: with 5, T + 4 - 5 + 1 = T.
    ggml_tensor * conv = conv1d_im2col(ctx, w.vad_ctx_w, ggml_cont(ctx, ggml_transpose(ctx, proj)), 1, kernel / 2, 1);
    // Back to (hidden, T), so that the bias adds per channel and the output layer sees features
    // first.
    conv = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, conv->ne[0], conv->ne[1])));
    ggml_tensor * context = name_tensor(ggml_silu(ctx, ggml_add(ctx, conv, w.vad_ctx_b)), "vad.ctx");
    ggml_tensor * prob =
        name_tensor(ggml_sigmoid(ctx, linear(ctx, as_matrix(ctx, w.vad_out_w), w.vad_out_b, context)), "vad.prob");
    // Marked as output so that the allocator does not reuse its memory before the caller reads it.
    ggml_set_output(prob);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kVadGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "parakeet vad: ggml_new_graph_custom failed");
        return VadGraph{};
    }
    ggml_build_forward_expand(graph, prob);
    for (ggml_tensor * t : {x, proj, context}) dump_mark_output(t);
    g.mel_in = mel;
    g.masks = masks;
    g.pre_encode = x;
    g.proj = proj;
    g.ctx = context;
    g.prob = prob;
    g.graph = graph;
    return g;
}

}  // namespace sornak::parakeet
