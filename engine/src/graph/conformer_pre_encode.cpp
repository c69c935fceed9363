// Convolutional subsampling by 8: three stride-2 stages (a full 3×3 convolution, then twice a
// depthwise 3×3 and a pointwise convolution), then a linear projection of frequency × channels.
//
// Long inputs are subsampled in time chunks so that the first stage's output, by far the
// largest tensor of the encoder, never exists whole: at 60 s it alone would take about 200 MB.
#include <algorithm>
#include <vector>

#include "core/log.h"
#include "graph/conformer.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "kernels/cpu_conv_kernels.h"
#include "kernels/threaded_activations.h"

namespace sornak::conformer {

namespace {

// First-stage output a time chunk may take.
constexpr int64_t kChunkBudgetBytes = int64_t{16} << 20;
// Fewer frames per chunk would spend more on the halo and the joins than they save.
constexpr int64_t kMinChunkFrames = 64;

int64_t halve(int64_t n) { return n / 2 + 1; }

// Output length of a stride-2, kernel-3 stage padded by `pad` on each side.
int64_t stage_length(int64_t n, int64_t pad = 1) { return (n + 2 * pad - 3) / 2 + 1; }

// Ones for the first n of `total` entries, zeros after.
ggml_tensor * leading_ones(ggml_context * ctx, int64_t n, int64_t total) {
    ggml_tensor * ones = ggml_fill_inplace(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), 1.0f);
    return ggml_pad(ctx, ones, static_cast<int>(total - n), 0, 0, 0);
}

// Where the frames being built sit in the whole input, per stage (index 0 is stage one). A
// mask input always spans the whole input; a chunk multiplies by its rows only.
struct TimeSpan {
    int64_t total[3] = {0, 0, 0};  // 0: the tensor being masked is the whole input
    int64_t start[3] = {0, 0, 0};
};

struct StageBuilder {
    ggml_context * ctx;
    const ConvPathFlags & flags;
    const char * prefix;
    int64_t batch;
    PreEncodeMasks * masks;
    bool fused;          // the convolutions, biases, ReLUs and masks through our own CPU kernels
    int64_t chunk = -1;  // index of the time chunk being built; -1 for the whole input
    TimeSpan span;

    ggml_tensor * named(ggml_tensor * t, const char * stage) const {
        if (!prefix) return t;
        if (chunk < 0)
            ggml_format_name(t, "%s.%s", prefix, stage);
        else
            ggml_format_name(t, "%s.chunk%lld.%s", prefix, static_cast<long long>(chunk), stage);
        return t;
    }

    ggml_tensor * add_bias(ggml_tensor * x, ggml_tensor * b) const {
        return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }

    // The rows of a (1, T_k, 1, B) length-mask input for stage `stage` (1-3), stored in `slot`,
    // that a tensor of `frames` frames takes.
    ggml_tensor * mask_rows(int64_t frames, ggml_tensor *& slot, const char * name, int stage) const {
        const int64_t total = span.total[stage - 1] ? span.total[stage - 1] : frames;
        if (!slot) {
            slot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, total, 1, batch);
            ggml_set_name(slot, name);
            ggml_set_input(slot);
        }
        if (frames == total) return slot;
        return ggml_view_4d(ctx, slot, 1, frames, 1, batch, slot->nb[1], slot->nb[2], slot->nb[3],
                            span.start[stage - 1] * slot->nb[1]);
    }

    ggml_tensor * apply_mask(ggml_tensor * x, ggml_tensor *& slot, const char * name, int stage) const {
        return ggml_mul(ctx, x, mask_rows(x->ne[1], slot, name, stage));
    }

    ggml_tensor * relu(ggml_tensor * x) const { return flags.cpu_primary ? threaded_relu(ctx, x) : ggml_relu(ctx, x); }

    // Depthwise 3×3 stride 2, pointwise 1×1, ReLU, with the stage's masks.
    ggml_tensor * stage(ggml_tensor * x, int n, ggml_tensor * dw_w, ggml_tensor * dw_b, ggml_tensor * pw_w,
                        ggml_tensor * pw_b, int pad, const char * dw_name, const char * pw_name, const char * relu_name,
                        ggml_tensor ** valid, ggml_tensor ** extent, const char * valid_name, const char * extent_name,
                        bool channels_before_rows) const {
        if (fused) {
            const int64_t frames = stage_length(x->ne[1], pad);
            ggml_tensor * dw_mask = masks && flags.kestrel_masking ? mask_rows(frames, *valid, valid_name, n) : nullptr;
            x = named(conv3x3_stride2(ctx, dw_w, x, pad, true, {dw_b, false, dw_mask}), dw_name);
            ggml_tensor * pw_mask = nullptr;
            if (masks) {
                pw_mask = flags.kestrel_masking ? mask_rows(frames, *extent, extent_name, n)
                                                : mask_rows(frames, *valid, valid_name, n);
            }
            return named(pointwise_conv(ctx, pw_w, x, channels_before_rows, {pw_b, true, pw_mask}), relu_name);
        }
        x = flags.direct_depthwise_pre_encode ? conv_direct_f32(ctx, dw_w, x, 2, 2, pad, pad, 1, 1)
                                              : conv2d_dw(ctx, dw_w, x, 2, 2, pad, pad, 1, 1);
        x = named(add_bias(x, dw_b), dw_name);
        if (masks && flags.kestrel_masking) x = apply_mask(x, *valid, valid_name, n);
        // Not ggml's own 2-D convolution: it rounds its columns to F16, about 6e-4 relative over
        // the pre-encode of an F32 model; F32 columns cost the same work.
        x = conv2d_im2col(ctx, pw_w, x, 1, 1, 0, 0, 1, 1);
        x = named(add_bias(x, pw_b), pw_name);
        x = named(relu(x), relu_name);
        if (masks) {
            x = flags.kestrel_masking ? apply_mask(x, *extent, extent_name, n) : apply_mask(x, *valid, valid_name, n);
        }
        return x;
    }

    // The last stage's output frame by frame, (F', S, T', B): the projection's input as it is.
    bool frames_last() const { return fused && !flags.causal_subsampling; }

    // Stages one to three: (F, T, 1, B) with frequency along ne0 → (F', T', S, B), or
    // (F', S, T', B) when frames_last().
    ggml_tensor * subsample(const PreEncodeWeights & w, ggml_tensor * x, int64_t n_mels) const {
        PreEncodeMasks unused;
        PreEncodeMasks & m = masks ? *masks : unused;
        const int64_t t_in = x->ne[1];

        const int pad = flags.causal_subsampling ? 2 : 1;
        if (fused) {
            ggml_tensor * mask =
                masks ? mask_rows(stage_length(t_in, pad), m.valid_mask_s1, "pre_encode.valid_mask.s1", 1) : nullptr;
            x = named(conv3x3_stride2(ctx, w.conv0_w, x, pad, false, {w.conv0_b, true, mask}), "relu0");
        } else {
            x = flags.direct_first_conv ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1)
                                        : conv2d_im2col(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
            x = named(add_bias(x, w.conv0_b), "conv0");
            x = named(relu(x), "relu0");
            if (masks) x = apply_mask(x, m.valid_mask_s1, "pre_encode.valid_mask.s1", 1);
        }

        int64_t freq = n_mels, time = t_in;
        x = pre_encode_mask_step(flags.causal_subsampling, freq, time, ctx, x);
        x = stage(x, 2, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, pad, "conv2", "conv3", "relu3", &m.valid_mask_s2,
                  &m.extent_mask_s2, "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2", false);
        x = pre_encode_mask_step(flags.causal_subsampling, freq, time, ctx, x);
        x = stage(x, 3, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, pad, "conv5", "conv6", "relu6", &m.valid_mask_s3,
                  &m.extent_mask_s3, "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3", frames_last());

        // Symmetric padding of 2 leaves an extra output row / column: cut to the causal sizes.
        if (flags.causal_subsampling) {
            const int64_t f_out = halve(halve(halve(n_mels))), t_out = halve(halve(halve(t_in)));
            if (x->ne[0] > f_out || x->ne[1] > t_out) {
                x = ggml_view_4d(ctx, x, std::min(x->ne[0], f_out), std::min(x->ne[1], t_out), x->ne[2], x->ne[3],
                                 x->nb[1], x->nb[2], x->nb[3], 0);
            }
        }
        return x;
    }

    // Frames along ne1 of x (F', T', S, B), or along ne2 of x (F', S, T', B) when frames_last().
    int64_t frame_dim() const { return frames_last() ? 2 : 1; }

    // x → (F' × S, T', B) → linear, or null when the width does not match out_w.
    ggml_tensor * project(const PreEncodeWeights & w, ggml_tensor * x, const char * arch) const {
        const int64_t f_out = x->ne[0], channels = x->ne[3 - frame_dim()], t_out = x->ne[frame_dim()];
        const int64_t in_width = linear_inputs(w.out_w);
        if (f_out * channels != in_width) {
            log_message(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                        arch ? arch : "conformer", static_cast<long long>(f_out * channels),
                        static_cast<long long>(in_width));
            return nullptr;
        }
        if (frames_last()) {
            x = named(ggml_view_3d(ctx, x, f_out * channels, t_out, batch, x->nb[2], x->nb[3], 0), "flat");
        } else {
            x = named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
            x = named(ggml_cont(ctx, x), "flat_pre");
            x = named(ggml_reshape_3d(ctx, x, f_out * channels, t_out, batch), "flat");
        }
        x = named(linear(ctx, w.out_w, nullptr, x), "linear");
        return ggml_add(ctx, x, w.out_b);
    }
};

// The convolution kernels in F32, which our own kernels take: converted once for every time chunk.
PreEncodeWeights with_f32_convolutions(ggml_context * ctx, PreEncodeWeights w) {
    for (ggml_tensor ** t : {&w.conv0_w, &w.conv2_w, &w.conv3_w, &w.conv5_w, &w.conv6_w})
        if ((*t)->type != GGML_TYPE_F32) *t = ggml_cast(ctx, *t, GGML_TYPE_F32);
    return w;
}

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

int64_t pre_encode_chunk_frames(int64_t n_mels, int64_t channels, int64_t batch) {
    // A stage-three frame takes four stage-one frames of half the mel bins.
    const int64_t frame_bytes =
        4 * stage_length(n_mels) * channels * std::max<int64_t>(batch, 1) * static_cast<int64_t>(sizeof(float));
    return std::max(kMinChunkFrames, kChunkBudgetBytes / std::max<int64_t>(frame_bytes, 1));
}

ggml_tensor * pre_encode(ggml_context * ctx, const PreEncodeWeights & stored, ggml_tensor * mel,
                         const ConvPathFlags & flags, const char * prefix, const char * arch, PreEncodeMasks * masks,
                         int64_t chunk_frames) {
    const int64_t t_mel = mel->ne[0], n_mels = mel->ne[1], batch = mel->ne[3];
    const bool fused = flags.cpu_primary && cpu_conv_kernels_supported();
    const PreEncodeWeights w = fused ? with_f32_convolutions(ctx, stored) : stored;
    StageBuilder sb{ctx, flags, prefix, batch, masks, fused, -1, {}};

    // Frequency along ne0, time along ne1.
    ggml_tensor * mel_t = sb.named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");

    const int64_t t1 = stage_length(t_mel), t2 = stage_length(t1), t3 = stage_length(t2);
    // Causal padding reaches past a chunk's edges differently; those inputs stay whole.
    if (flags.causal_subsampling || chunk_frames <= 0 || t3 <= chunk_frames) {
        ggml_tensor * y = sb.project(w, sb.subsample(w, mel_t, n_mels), arch);
        return y ? sb.named(y, "out") : nullptr;
    }

    // A chunk of output frames [a, b) reads mel frames [8a − 8, 8b): an output frame sees 7 mel
    // frames back, and a start on a multiple of 8 keeps every stride on the whole input's grid.
    // Zero padding at a chunk's left edge spoils only its first output frame, which is dropped;
    // on the right the chunk reads as far as its last frame needs, so no padding reaches it.
    sb.span.total[0] = t1;
    sb.span.total[1] = t2;
    sb.span.total[2] = t3;
    std::vector<ggml_tensor *> parts;
    for (int64_t a = 0; a < t3; a += chunk_frames) {
        const int64_t b = std::min(t3, a + chunk_frames), skip = a > 0 ? 1 : 0;
        const int64_t s = 8 * (a - skip), e = std::min(t_mel, 8 * b);
        sb.chunk = static_cast<int64_t>(parts.size());
        sb.span.start[0] = s / 2;
        sb.span.start[1] = s / 4;
        sb.span.start[2] = s / 8;
        ggml_tensor * slice = ggml_view_4d(ctx, mel_t, n_mels, e - s, 1, batch, mel_t->nb[1], mel_t->nb[2],
                                           mel_t->nb[3], s * mel_t->nb[1]);
        ggml_tensor * x = sb.subsample(w, sb.named(ggml_cont(ctx, slice), "mel"), n_mels);
        const int dim = sb.frame_dim();
        int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
        ne[dim] = b - a;
        x = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], skip * x->nb[dim]);
        x = sb.project(w, x, arch);
        if (!x) return nullptr;
        parts.push_back(x);
    }
    sb.chunk = -1;
    return sb.named(concat_tree(ctx, parts, 1), "out");
}

}  // namespace sornak::conformer

namespace sornak {

int encoder_frames(int n, int factor) {
    if (n <= 0 || factor <= 0) return 0;
    if (factor == 1) return n;
    if ((factor & (factor - 1)) == 0) return (n - 1) / factor + 1;
    return n / factor;
}

}  // namespace sornak
