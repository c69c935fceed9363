#include "arch/moonshine/weights.h"

#include <string>

#include "model/tensor_binder.h"

namespace sornak::moonshine {

void bind_encoder_layer(TensorBinder & b, int index, int64_t D, int64_t M, int64_t F, EncoderLayerWeights & l) {
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    b.vector(&l.norm_attn_w, p + "norm_attn.weight", {D});
    b.matrix(&l.q_w, p + "attn.q.weight", {D, M});
    b.matrix(&l.k_w, p + "attn.k.weight", {D, M});
    b.matrix(&l.v_w, p + "attn.v.weight", {D, M});
    b.matrix(&l.out_w, p + "attn.out.weight", {M, D});
    b.vector(&l.norm_ffn_w, p + "norm_ffn.weight", {D});
    b.matrix(&l.fc1_w, p + "ffn.fc1.weight", {D, F});
    b.vector(&l.fc1_b, p + "ffn.fc1.bias", {F});
    b.matrix(&l.fc2_w, p + "ffn.fc2.weight", {F, D});
    b.vector(&l.fc2_b, p + "ffn.fc2.bias", {D});
}

void bind_decoder_layer(TensorBinder & b, int index, int64_t D, int64_t G, DecoderLayerWeights & l) {
    const std::string p = "dec.blocks." + std::to_string(index) + ".";
    b.vector(&l.norm_self_w, p + "norm_self.weight", {D});
    b.matrix(&l.self_q_w, p + "self_attn.q.weight", {D, D});
    b.matrix(&l.self_k_w, p + "self_attn.k.weight", {D, D});
    b.matrix(&l.self_v_w, p + "self_attn.v.weight", {D, D});
    b.matrix(&l.self_out_w, p + "self_attn.out.weight", {D, D});
    b.vector(&l.norm_cross_w, p + "norm_cross.weight", {D});
    b.matrix(&l.cross_q_w, p + "cross_attn.q.weight", {D, D});
    b.matrix(&l.cross_k_w, p + "cross_attn.k.weight", {D, D});
    b.matrix(&l.cross_v_w, p + "cross_attn.v.weight", {D, D});
    b.matrix(&l.cross_out_w, p + "cross_attn.out.weight", {D, D});
    b.vector(&l.norm_ffn_w, p + "norm_ffn.weight", {D});
    b.matrix(&l.fc1_w, p + "ffn.fc1.weight", {D, 2 * G});
    b.vector(&l.fc1_b, p + "ffn.fc1.bias", {2 * G});
    b.matrix(&l.fc2_w, p + "ffn.fc2.weight", {G, D});
    b.vector(&l.fc2_b, p + "ffn.fc2.bias", {D});
}

sornak_status bind_weights(ggml_context * weights, const MoonshineHParams & hp, MoonshineWeights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    TensorBinder b(weights, "moonshine");
    const int64_t D = hp.enc_d_model;
    const auto & c = hp.conv_channels;
    const auto & k = hp.conv_kernel_sizes;
    b.conv(&out->conv0_w, "enc.conv.0.weight", {k[0], 1, c[0]});
    b.conv(&out->conv1_w, "enc.conv.1.weight", {k[1], c[0], c[1]});
    b.vector(&out->conv1_b, "enc.conv.1.bias", {c[1]});
    b.conv(&out->conv2_w, "enc.conv.2.weight", {k[2], c[1], c[2]});
    b.vector(&out->conv2_b, "enc.conv.2.bias", {c[2]});
    b.vector(&out->conv_norm_w, "enc.conv.norm.weight", {D});
    b.vector(&out->conv_norm_b, "enc.conv.norm.bias", {D});
    b.vector(&out->enc_final_norm_w, "enc.final_norm.weight", {D});
    out->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok(); ++i)
        bind_encoder_layer(b, i, D, D, hp.enc_ffn_dim, out->enc_layers[i]);
    b.matrix(&out->token_embd, "dec.token_embd.weight", {hp.dec_d_model, hp.vocab_size});
    b.vector(&out->dec_final_norm_w, "dec.final_norm.weight", {hp.dec_d_model});
    out->dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i)
        bind_decoder_layer(b, i, hp.dec_d_model, hp.dec_ffn_dim, out->dec_layers[i]);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::moonshine
