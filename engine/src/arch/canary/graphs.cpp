/*
 * Describes the compute graphs for canary's encoder and decoder without running them. The encoder
 * builder wraps the shared fastconformer encoder, adds an optional projection to the decoder's
 * width and expands a graph of its own. The decoder builders translate the canary weights into the
 * shared encoder-decoder description through one helper and delegate to the core builders, so the
 * cross, span and step graphs agree on the same layers. The cross graph fills the cache entries
 * that the decoder graphs read for a given encoder output.
 */
#include "arch/canary/graphs.h"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdio>
#include <tuple>

#include "backend/teardown.h"
#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "graph/encdec_decoder.h"
#include "graph/encdec_span_graph.h"
#include "graph/helpers.h"

namespace sornak::canary {
namespace {

constexpr int kEncoderNodes = 16384;
constexpr int kDecoderNodes = 8192;
// Must match the length of the tap arrays in DecoderGraph, which are indexed by layer number.
constexpr int kTapLayers = 64;

// Copies tensor pointers, not data, and dec.layers points into w, so the weights must outlive the
// returned description. Activations other than "relu" just clear the relu flag; hyperparameter
// validation has already limited them to silu and swish.
EncDecDecoder decoder_of(const CanaryWeights & w, const CanaryHParams & hp) {
    EncDecDecoder dec;
    dec.token_emb = w.dec_token_emb;
    dec.pos_table = w.dec_pos_table;
    dec.embed_norm_w = w.dec_embed_norm_w;
    dec.embed_norm_b = w.dec_embed_norm_b;
    dec.layers = &w.layers;
    dec.norm_w = w.dec_norm_w;
    dec.norm_b = w.dec_norm_b;
    dec.head_w = w.dec_head_w;
    dec.head_b = w.dec_head_b;
    dec.d = hp.dec_d_model;
    dec.n_heads = hp.dec_n_heads;
    dec.relu = hp.activation == "relu";
    return dec;
}

// Keeps a branch result of the first, middle and last layers: with 24 layers these are 0, 12 and
// 23. Layers from 64 up are skipped so that the write stays inside slots. Marking the tensor as an
// output stops the allocator from reusing its memory before it can be read.
void tap(ggml_tensor * t, const char * what, int layer, const CanaryHParams & hp, ggml_tensor ** slots) {
    if (layer >= kTapLayers || (layer != 0 && layer != hp.dec_n_layers / 2 && layer != hp.dec_n_layers - 1)) return;
    ggml_format_name(t, "dec.layer.%d.%s.out", layer, what);
    ggml_set_output(t);
    slots[layer] = t;
}

}  // namespace

// The 0 and 1 equal ggml's own type numbers for F32 and F16. Any other kv_type takes the default
// branch and is not an error.
int kv_cast_of(int32_t kv_type) {
    switch (kv_type) {
        case SORNAK_KV_F32:
            return 0;
        case SORNAK_KV_F16:
            return 1;
        default:
            return 43;
    }
}

// Failure is reported through a null graph in the result. Callers should test graph, not output,
// because output is already set when the final graph allocation fails.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp, int n_frames,
                                 int kv_cast, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (!ctx || n_frames <= 0) {
        log_message(kLogError, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return out;
    }
    // Hyperparameter validation lets other positive subsampling factors through, so a model with a
    // different geometry is refused here, when its graph is built.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_message(kLogError,
                    "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                    hp.subsampling_factor, hp.num_mels);
        return out;
    }
    fastconformer::EncoderGraph g =
        fastconformer::build_encoder_graph(ctx, w.encoder, encoder_hparams(hp), n_frames, kv_cast, backend_name,
                                           nullptr, 1, flash ? 0 : fastconformer::kEncoderNoFlash);
    if (!g.graph || !g.output) return out;
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = g.pre_encode_out;
    out.block0_out = g.block0_out;
    out.mid_out = g.mid_out;
    out.last_out = g.last_out;
    ggml_tensor * x = g.output;
    out.native_out = name_tensor(x, "enc.native");
    dump_mark_output(x);
    // Without the projection x is still the native encoder output, so native_out and output
    // describe the same values and enc.final is the name given last.
    if (hp.encoder_decoder_proj) x = linear(ctx, w.enc_proj_w, w.enc_proj_b, x);
    out.output = name_tensor(x, "enc.final");
    dump_mark_output(x);
    ggml_set_output(x);
    // The graph returned by the shared builder ends at its own output and would miss the
    // projection. Expanding a new one from x collects everything x depends on, the encoder
    // included.
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "canary encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, x);
    return out;
}

void fill_pos_table(const CanaryHParams & hp, int t, std::vector<float> & table, std::vector<float> & inv_freq) {
    // For t = 3 this asks for 5 rows starting at distance 2, which gives 2, 1, 0, -1, -2.
    fastconformer::fill_pos_table(table, inv_freq, hp.enc_d_model, 2 * t - 1, t - 1);
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  const CanaryKvCache & cache, int T_enc) {
    return encdec_cross_kv_graph(ctx, decoder_of(w, hp), cache, T_enc, "canary");
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int n, int n_past, int T_enc, bool want_argmax,
                                    bool flash) {
    DecoderGraph out;
    EncDecSpanOptions options;
    // Choosing the next token needs only the logits of the last position, so the rows before it
    // are left out when the caller wants the argmax.
    options.last_row_only = want_argmax;
    options.flash = flash;
    options.graph_nodes = kDecoderNodes;
    options.owner = "canary";
    // The callback writes straight into out through its reference capture while the core builder
    // is still creating the layers.
    const EncDecLayerTap layer_taps = [&](int l, ggml_tensor *, const EncDecLayerBranches & br) {
        tap(br.self_attn, "self_attn", l, hp, out.self_attn_taps);
        tap(br.cross_attn, "cross_attn", l, hp, out.cross_attn_taps);
        tap(br.ffn, "ffn", l, hp, out.ffn_taps);
    };
    // Assigns only the base part. The tap arrays in the derived part were filled during this very
    // call and must survive the assignment.
    static_cast<EncDecSpanGraph &>(out) =
        encdec_span_graph(ctx, decoder_of(w, hp), cache, n, n_past, T_enc, options, layer_taps);
    // Without a graph these tensors may be null, so they are marked as outputs only after a
    // successful build.
    if (out.graph)
        for (ggml_tensor * t : {out.token_emb, out.pos_emb, out.embed_norm, out.logits_raw}) ggml_set_output(t);
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                           const CanaryKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    return encdec_step_graph(ctx, decoder_of(w, hp), cache, max_n_kv, T_enc, flash, "canary");
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int T_max, int batch) {
    return encdec_cross_kv_graph_batched(ctx, decoder_of(w, hp), cache, T_max, batch);
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int window, int T_max, int batch, bool flash) {
    return encdec_step_graph_batched(ctx, decoder_of(w, hp), cache, window, T_max, batch, flash, "canary");
}

}  // namespace sornak::canary
