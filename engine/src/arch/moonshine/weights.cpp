/*
 * Looks up the model's tensors by name and stores their handles, working out each expected shape
 * from the hyper-parameters. A single TensorBinder carries success or failure through all the
 * calls, so the single calls are not tested and the returned status is read from it at the end.
 */
#include "arch/moonshine/weights.h"

#include <string>

#include "model/tensor_binder.h"

namespace sornak::moonshine {

sornak_status bind_weights(ggml_context * weights, const MoonshineHParams & hp, MoonshineWeights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The shapes below index entries 0 to 2 of both lists, so any other length is refused before
    // the first access.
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
    // Sized before binding, so the loop can fill each layer's handles in place.
    out->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    // Stops at the first layer that fails instead of going on through the rest.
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
