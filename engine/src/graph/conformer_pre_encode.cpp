// Convolutional subsampling by 8: three stride-2 stages (a full 3×3 convolution, then twice a
// depthwise 3×3 and a pointwise convolution), then a linear projection of frequency × channels.
#include <algorithm>

#include "core/log.h"
#include "graph/conformer.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::conformer {

namespace {

int64_t halve(int64_t n) { return n / 2 + 1; }

// Ones for the first n of `total` entries, zeros after.
ggml_tensor * leading_ones(ggml_context * ctx, int64_t n, int64_t total) {
    ggml_tensor * ones = ggml_fill_inplace(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), 1.0f);
    return ggml_pad(ctx, ones, static_cast<int>(total - n), 0, 0, 0);
}

struct StageBuilder {
    ggml_context * ctx;
    const ConvPathFlags & flags;
    const char * prefix;
    int64_t batch;
    PreEncodeMasks * masks;

    ggml_tensor * named(ggml_tensor * t, const char * stage) const {
        if (prefix) ggml_format_name(t, "%s.%s", prefix, stage);
        return t;
    }

    ggml_tensor * add_bias(ggml_tensor * x, ggml_tensor * b) const {
        return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }

    // A (1, T_k, 1, B) length-mask input, stored in `slot` and multiplied into x.
    ggml_tensor * apply_mask(ggml_tensor * x, ggml_tensor *& slot, const char * name) const {
        if (!slot) {
            slot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, batch);
            ggml_set_name(slot, name);
            ggml_set_input(slot);
        }
        return ggml_mul(ctx, x, slot);
    }

    // Depthwise 3×3 stride 2, pointwise 1×1, ReLU, with the stage's masks.
    ggml_tensor * stage(ggml_tensor * x, ggml_tensor * dw_w, ggml_tensor * dw_b, ggml_tensor * pw_w, ggml_tensor * pw_b,
                        int pad, const char * dw_name, const char * pw_name, const char * relu_name,
                        ggml_tensor ** valid, ggml_tensor ** extent, const char * valid_name,
                        const char * extent_name) const {
        x = flags.direct_depthwise_pre_encode ? conv_direct_f32(ctx, dw_w, x, 2, 2, pad, pad, 1, 1)
                                              : conv2d_dw(ctx, dw_w, x, 2, 2, pad, pad, 1, 1);
        x = named(add_bias(x, dw_b), dw_name);
        if (masks && flags.kestrel_masking) x = apply_mask(x, *valid, valid_name);
        x = flags.length_masking ? conv2d_im2col(ctx, pw_w, x, 1, 1, 0, 0, 1, 1)
                                 : ggml_conv_2d(ctx, pw_w, x, 1, 1, 0, 0, 1, 1);
        x = named(add_bias(x, pw_b), pw_name);
        x = named(ggml_relu(ctx, x), relu_name);
        if (masks) {
            x = flags.kestrel_masking ? apply_mask(x, *extent, extent_name) : apply_mask(x, *valid, valid_name);
        }
        return x;
    }
};

}  // namespace

ggml_tensor * pre_encode_mask_step(bool causal, int64_t & freq, int64_t & time, ggml_context * ctx, ggml_tensor * x) {
    if (!causal) return x;
    freq = halve(freq);
    time = halve(time);
    if (x->ne[0] > freq) x = ggml_mul(ctx, x, leading_ones(ctx, freq, x->ne[0]));
    if (x->ne[1] > time) {
        x = ggml_mul(ctx, x, ggml_reshape_2d(ctx, leading_ones(ctx, time, x->ne[1]), 1, x->ne[1]));
    }
    return x;
}

ggml_tensor * pre_encode(ggml_context * ctx, const PreEncodeWeights & w, ggml_tensor * mel, const ConvPathFlags & flags,
                         const char * prefix, const char * arch, PreEncodeMasks * masks) {
    const int64_t t_mel = mel->ne[0], n_mels = mel->ne[1], batch = mel->ne[3];
    const StageBuilder sb{ctx, flags, prefix, batch, masks};
    PreEncodeMasks unused;
    PreEncodeMasks & m = masks ? *masks : unused;

    // 1. Frequency along ne0, time along ne1.
    ggml_tensor * x = sb.named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");

    // 2. Stage 1: full 3×3 convolution, stride 2.
    const int pad = flags.causal_subsampling ? 2 : 1;
    x = flags.direct_first_conv ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1)
                                : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
    x = sb.named(sb.add_bias(x, w.conv0_b), "conv0");
    x = sb.named(ggml_relu(ctx, x), "relu0");
    if (masks) x = sb.apply_mask(x, m.valid_mask_s1, "pre_encode.valid_mask.s1");

    // 3, 4. Stages 2 and 3.
    int64_t freq = n_mels, time = t_mel;
    x = pre_encode_mask_step(flags.causal_subsampling, freq, time, ctx, x);
    x = sb.stage(x, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, pad, "conv2", "conv3", "relu3", &m.valid_mask_s2,
                 &m.extent_mask_s2, "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2");
    x = pre_encode_mask_step(flags.causal_subsampling, freq, time, ctx, x);
    x = sb.stage(x, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, pad, "conv5", "conv6", "relu6", &m.valid_mask_s3,
                 &m.extent_mask_s3, "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3");

    // 5. Symmetric padding of 2 leaves an extra output row / column: cut to the causal sizes.
    if (flags.causal_subsampling) {
        const int64_t f_out = halve(halve(halve(n_mels))), t_out = halve(halve(halve(t_mel)));
        if (x->ne[0] > f_out || x->ne[1] > t_out) {
            x = ggml_view_4d(ctx, x, std::min(x->ne[0], f_out), std::min(x->ne[1], t_out), x->ne[2], x->ne[3], x->nb[1],
                             x->nb[2], x->nb[3], 0);
        }
    }

    // 6.
    const int64_t f_out = x->ne[0], channels = x->ne[2], t_out = x->ne[1];
    if (f_out * channels != w.out_w->ne[0]) {
        log_message(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                    arch ? arch : "conformer", static_cast<long long>(f_out * channels),
                    static_cast<long long>(w.out_w->ne[0]));
        return nullptr;
    }

    // 7. (F', S, T', B) → (F' × S, T', B) → linear.
    x = sb.named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
    x = sb.named(ggml_cont(ctx, x), "flat_pre");
    x = sb.named(ggml_reshape_3d(ctx, x, f_out * channels, t_out, batch), "flat");
    x = sb.named(ggml_mul_mat(ctx, w.out_w, x), "linear");
    return sb.named(ggml_add(ctx, x, w.out_b), "out");
}

}  // namespace sornak::conformer
