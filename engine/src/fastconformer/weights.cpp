#include "fastconformer/weights.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::parakeet {
namespace {

constexpr const char * kName = "parakeet";

using Binder = TensorBinder;

void bind_pre_encode(Binder & b, const EncoderHparams & hp, PreEncodeWeights & w) {
    const int64_t S = hp.subsampling_channels, D = hp.d_model;
    const std::string p = "enc.pre_encode.";
    b.conv(&w.conv0_w, p + "conv.0.weight", {3, 3, 1, S});
    b.vector(&w.conv0_b, p + "conv.0.bias", {S});
    b.conv(&w.conv2_w, p + "conv.2.weight", {3, 3, 1, S});
    b.vector(&w.conv2_b, p + "conv.2.bias", {S});
    b.conv(&w.conv3_w, p + "conv.3.weight", {1, 1, S, S});
    b.vector(&w.conv3_b, p + "conv.3.bias", {S});
    b.conv(&w.conv5_w, p + "conv.5.weight", {3, 3, 1, S});
    b.vector(&w.conv5_b, p + "conv.5.bias", {S});
    b.conv(&w.conv6_w, p + "conv.6.weight", {1, 1, S, S});
    b.vector(&w.conv6_b, p + "conv.6.bias", {S});
    b.matrix(&w.out_w, p + "out.weight", {S * pre_encode_freq_extent(hp), D});
    b.vector(&w.out_b, p + "out.bias", {D});
}

void bind_block(Binder & b, const EncoderHparams & hp, int index, EncoderBlockWeights & block) {
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    ConformerBlockWeights & w = block.layer;
    b.vector(&w.norm_ff1_w, p + "norm_ff1.weight", {D});
    b.vector(&w.norm_ff1_b, p + "norm_ff1.bias", {D});
    b.vector(&w.norm_attn_w, p + "norm_attn.weight", {D});
    b.vector(&w.norm_attn_b, p + "norm_attn.bias", {D});
    b.vector(&w.norm_conv_w, p + "norm_conv.weight", {D});
    b.vector(&w.norm_conv_b, p + "norm_conv.bias", {D});
    b.vector(&w.norm_ff2_w, p + "norm_ff2.weight", {D});
    b.vector(&w.norm_ff2_b, p + "norm_ff2.bias", {D});
    b.vector(&w.norm_out_w, p + "norm_out.weight", {D});
    b.vector(&w.norm_out_b, p + "norm_out.bias", {D});
    b.matrix(&w.ff1_linear1_w, p + "ff1.linear1.weight", {D, F});
    b.matrix(&w.ff2_linear1_w, p + "ff2.linear1.weight", {D, F});
    b.matrix(&w.ff1_linear2_w, p + "ff1.linear2.weight", {F, D});
    b.matrix(&w.ff2_linear2_w, p + "ff2.linear2.weight", {F, D});
    b.matrix(&w.linear_q_w, p + "attn.linear_q.weight", {D, D});
    b.matrix(&w.linear_k_w, p + "attn.linear_k.weight", {D, D});
    b.matrix(&w.linear_v_w, p + "attn.linear_v.weight", {D, D});
    b.matrix(&w.linear_out_w, p + "attn.linear_out.weight", {D, D});
    b.matrix(&w.linear_pos_w, p + "attn.linear_pos.weight", {D, D});
    b.vector(&w.pos_bias_u, p + "attn.pos_bias_u", {D / H, H});
    b.vector(&w.pos_bias_v, p + "attn.pos_bias_v", {D / H, H});
    b.conv(&w.pointwise1_w, p + "conv.pointwise1.weight", {1, D, 2 * D});
    b.conv(&w.depthwise_w, p + "conv.depthwise.weight", {K, 1, D});
    b.conv(&w.pointwise2_w, p + "conv.pointwise2.weight", {1, D, D});
    b.vector(&w.conv_ln_w, p + "conv.bn.weight", {D});
    b.vector(&w.conv_ln_b, p + "conv.bn.bias", {D});
    if (hp.conv_norm_type == kConvBatchNorm) {
        b.vector(&block.bn_running_mean, p + "conv.bn.running_mean", {D});
        b.vector(&block.bn_running_var, p + "conv.bn.running_var", {D});
    }
    if (hp.use_bias) {
        b.vector(&w.ff1_linear1_b, p + "ff1.linear1.bias", {F});
        b.vector(&w.ff2_linear1_b, p + "ff2.linear1.bias", {F});
        b.vector(&w.pointwise1_b, p + "conv.pointwise1.bias", {2 * D});
        b.vector(&w.ff1_linear2_b, p + "ff1.linear2.bias", {D});
        b.vector(&w.linear_q_b, p + "attn.linear_q.bias", {D});
        b.vector(&w.linear_k_b, p + "attn.linear_k.bias", {D});
        b.vector(&w.linear_v_b, p + "attn.linear_v.bias", {D});
        b.vector(&w.linear_out_b, p + "attn.linear_out.bias", {D});
        b.vector(&w.depthwise_b, p + "conv.depthwise.bias", {D});
        b.vector(&w.pointwise2_b, p + "conv.pointwise2.bias", {D});
        b.vector(&w.ff2_linear2_b, p + "ff2.linear2.bias", {D});
    }
}

sornak_status bind_ctc(ggml_context * ctx, Binder & b, EncoderHparams * hp, EncoderWeights & w) {
    const ggml_tensor * t = ggml_get_tensor(ctx, "head.ctc.weight");
    if (!t) {
        log_message(kLogError, "parakeet: missing tensor \"head.ctc.weight\"");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n = t->ne[2];
    if (n <= 1) {
        log_message(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    hp->ctc_classes = static_cast<int32_t>(n);
    b.matrix(&w.ctc_w, "head.ctc.weight", {1, hp->d_model, n});
    b.vector(&w.ctc_b, "head.ctc.bias", {n});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

void bind_transducer(Binder & b, const EncoderHparams & hp, EncoderWeights & w) {
    const int64_t D = hp.d_model, P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden;
    b.matrix(&w.pred_embed, "pred.embed.weight", {P, V});
    w.pred_lstm.assign(static_cast<size_t>(hp.predictor_layers), {});
    for (int i = 0; i < hp.predictor_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        b.matrix(&w.pred_lstm[i].wx, p + "Wx", {P, 4 * P});
        b.matrix(&w.pred_lstm[i].wh, p + "Wh", {P, 4 * P});
        b.vector(&w.pred_lstm[i].bias, p + "bias", {4 * P});
    }
    b.matrix(&w.joint_enc_w, "joint.enc.weight", {D, J});
    b.vector(&w.joint_enc_b, "joint.enc.bias", {J});
    b.matrix(&w.joint_pred_w, "joint.pred.weight", {P, J});
    b.vector(&w.joint_pred_b, "joint.pred.bias", {J});
    b.matrix(&w.joint_out_w, "joint.out.weight", {J, V + hp.joint_extra_outputs});
    b.vector(&w.joint_out_b, "joint.out.bias", {V + hp.joint_extra_outputs});
}

void bind_optional_heads(Binder & b, const EncoderHparams & hp, EncoderWeights & w) {
    const int64_t D = hp.d_model;
    if (hp.has_prompt) {
        b.matrix(&w.prompt_w0, "prompt.mlp.0.weight", {D + hp.num_prompts, hp.prompt_hidden});
        b.vector(&w.prompt_b0, "prompt.mlp.0.bias", {hp.prompt_hidden});
        b.matrix(&w.prompt_w2, "prompt.mlp.2.weight", {hp.prompt_hidden, D});
        b.vector(&w.prompt_b2, "prompt.mlp.2.bias", {D});
    }
    if (hp.has_spk_kernel) {
        w.spk_kernels.assign(hp.spk_kernel_layers.size(), {});
        for (size_t i = 0; i < hp.spk_kernel_layers.size(); ++i) {
            SpeakerKernel & k = w.spk_kernels[i];
            k.layer = hp.spk_kernel_layers[i];
            const std::string p = "enc.spk_kernel." + std::to_string(k.layer) + ".";
            b.matrix(&k.w0, p + "0.weight", {D, D});
            b.vector(&k.b0, p + "0.bias", {D});
            b.matrix(&k.w3, p + "3.weight", {D, D});
            b.vector(&k.b3, p + "3.bias", {D});
            k.add_bg = hp.add_bg_spk_kernel;
            if (!k.add_bg) continue;
            const std::string bg = "enc.bg_spk_kernel." + std::to_string(k.layer) + ".";
            b.matrix(&k.bg_w0, bg + "0.weight", {D, D});
            b.vector(&k.bg_b0, bg + "0.bias", {D});
            b.matrix(&k.bg_w3, bg + "3.weight", {D, D});
            b.vector(&k.bg_b3, bg + "3.bias", {D});
        }
    }
    if (hp.has_vad) {
        const int64_t h = hp.vad_hidden;
        b.conv(&w.vad_proj_w, "vad.proj.weight", {1, D, h});
        b.conv(&w.vad_ctx_w, "vad.ctx.weight", {hp.vad_context_kernel, h, h});
        b.conv(&w.vad_out_w, "vad.out.weight", {1, h, 1});
        b.vector(&w.vad_proj_b, "vad.proj.bias", {h});
        b.vector(&w.vad_ctx_b, "vad.ctx.bias", {h});
        b.vector(&w.vad_out_b, "vad.out.bias", {1});
    }
}

}  // namespace

void bind_encoder(TensorBinder & b, const EncoderHparams & hp, EncoderWeights * out) {
    bind_pre_encode(b, hp, out->pre_encode);
    out->blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), {});
    for (int i = 0; i < hp.n_layers && b.ok(); ++i) bind_block(b, hp, i, out->blocks[i]);
}

sornak_status bind_weights(ggml_context * weights, EncoderHparams * hp, EncoderWeights * out) {
    if (!weights || !hp || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    Binder b(weights, kName);
    bind_encoder(b, *hp, out);
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (hp->head_kind == kHeadCtc) {
        const sornak_status st = bind_ctc(weights, b, hp, *out);
        if (st != SORNAK_STATUS_OK) return st;
    } else {
        bind_transducer(b, *hp, *out);
    }
    bind_optional_heads(b, *hp, *out);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::parakeet
