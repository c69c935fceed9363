/*
 * Registers the tensors of one encoder or decoder block with the binder, pairing a handle in the
 * caller's struct with a tensor name and the shape it must have. Shapes list the input width
 * first, as ggml's matrix product reads them. Attention projections and norms have weights only;
 * the feed-forward layers also have biases.
 */
#include "moonshine/layer_weights.h"

#include <string>

#include "model/tensor_binder.h"

namespace sornak::moonshine {

void bind_encoder_layer(TensorBinder & b, int index, int64_t D, int64_t M, int64_t F, EncoderLayerWeights & l) {
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    b.vector(&l.norm_attn_w, p + "norm_attn.weight", {D});
    // Queries, keys and values go from width D to M, and the out weight brings M back to D, so M
    // may differ from D.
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
    // fc1 yields 2G values, but fc2 takes G, because the value and gate halves are multiplied into
    // one.
    b.matrix(&l.fc1_w, p + "ffn.fc1.weight", {D, 2 * G});
    b.vector(&l.fc1_b, p + "ffn.fc1.bias", {2 * G});
    b.matrix(&l.fc2_w, p + "ffn.fc2.weight", {G, D});
    b.vector(&l.fc2_b, p + "ffn.fc2.bias", {D});
}

}  // namespace sornak::moonshine
