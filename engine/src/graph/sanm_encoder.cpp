/*
 * Chains the encoder's layers and norms into one graph and records selected intermediate tensors
 * as taps. The order around a run matters: encoder builds the nodes and fills the taps,
 * expand_taps adds them to the graph before it is computed, and dump_taps writes them out
 * afterwards. Tap names are built from a prefix and layer index in both stack and dump_stack, so
 * the two formats must stay equal.
 */
#include "graph/sanm_encoder.h"

#include <string>

#include "debug/dump.h"

namespace sornak {
namespace {

ggml_tensor * stack(ggml_context * ctx, ggml_tensor * x, const std::vector<SanmLayerWeights> & layers,
                    const SanmAttnParams & p, const char * prefix, ggml_tensor * taps[3], int32_t index[3]) {
    const int32_t count = static_cast<int32_t>(layers.size());
    sanm_stack_tap_indices(count, index);
    for (int32_t i = 0; i < count; ++i) {
        x = sanm::encoder_layer(ctx, x, layers[static_cast<size_t>(i)], p);
        for (int k = 0; k < 3; ++k) {
            // An index of −1 matches no layer, and its taps entry is left untouched, so callers
            // should pass a freshly initialised SanmEncoderTaps.
            if (index[k] != i) continue;
            ggml_format_name(x, "%s%d.out", prefix, i);
            dump_mark_output(x);
            taps[k] = x;
        }
    }
    return x;
}

void dump_stack(const char * prefix, const char * stage, ggml_tensor * const taps[3], const int32_t index[3]) {
    static const char * const kinds[3] = {"0", "mid", "last"};
    for (int k = 0; k < 3; ++k) {
        // A null tap goes with index −1, which must not end up in a name.
        if (!taps[k]) continue;
        const std::string name = prefix + std::to_string(index[k]) + ".out";
        const std::string label = std::string(stage) + kinds[k];
        dump_tensor(name.c_str(), taps[k], label.c_str());
    }
}

}  // namespace

void sanm_stack_tap_indices(int32_t count, int32_t out[3]) {
    out[0] = out[1] = out[2] = -1;
    if (count < 1) return;
    out[0] = 0;
    // Fifty layers give 0, 25, 49; two give 0, 1, −1, as middle and last coincide; one gives 0,
    // −1, −1.
    if (count / 2 != 0) out[1] = count / 2;
    if (count - 1 != 0 && count - 1 != count / 2) out[2] = count - 1;
}

namespace sanm {

ggml_tensor * encoder(ggml_context * ctx, ggml_tensor * x, const SanmEncoderWeights & w, const SanmAttnParams & p,
                      SanmEncoderTaps * taps) {
    x = taps->first = dump_tap(encoder_layer_first(ctx, x, w.first, p), "enc.encoders0.0.out");
    // An empty stack returns x unchanged and leaves its taps null.
    x = stack(ctx, x, w.main, p, "enc.encoders.", taps->main, taps->main_index);
    x = taps->after_norm = dump_tap(layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = stack(ctx, x, w.tp, p, "enc.tp_encoders.", taps->tp, taps->tp_index);
    return taps->output = dump_tap(layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

void expand_taps(ggml_cgraph * graph, const SanmEncoderTaps & t) {
    for (ggml_tensor * x : {t.first, t.main[0], t.main[1], t.main[2], t.after_norm, t.tp[0], t.tp[1], t.tp[2]})
        if (x) ggml_build_forward_expand(graph, x);
}

void dump_taps(const SanmEncoderTaps & t) {
    dump_tensor("enc.encoders0.0.out", t.first, "encoder.encoders0.0");
    dump_stack("enc.encoders.", "encoder.encoders.", t.main, t.main_index);
    dump_tensor("enc.after_norm.out", t.after_norm, "encoder.after_norm");
    dump_stack("enc.tp_encoders.", "encoder.tp_encoders.", t.tp, t.tp_index);
    dump_tensor("enc.tp_norm.out", t.output, "encoder.tp_norm");
}

}  // namespace sanm
}  // namespace sornak
