/*
 * Connects the fields of the weights record to named tensors and states the shape expected of
 * each. bind_weights handles the front end, the convolutions, the embeddings and the final norms
 * itself, and leaves each layer to a block function, which uses bind_attention for its
 * projections. The calls are not checked one by one; the shared binder carries the outcome, and
 * its ok() decides the status at the end.
 */
#include "arch/whisper/weights.h"

#include <string>

#include "model/tensor_binder.h"

namespace sornak::whisper {
namespace {

// Query, key (no bias), value and output projections of one attention.
void bind_attention(TensorBinder & b, const std::string & p, int64_t d, ggml_tensor ** q_w, ggml_tensor ** q_b,
                    ggml_tensor ** k_w, ggml_tensor ** v_w, ggml_tensor ** v_b, ggml_tensor ** o_w,
                    ggml_tensor ** o_b) {
    b.linear(q_w, q_b, p + "q", d, d);
    // The key has no bias field to fill, so it is bound as a bare matrix under its full name, such
    // as enc.blocks.3.attn.k.weight for layer 3.
    b.matrix(k_w, p + "k.weight", {d, d});
    b.linear(v_w, v_b, p + "v", d, d);
    b.linear(o_w, o_b, p + "out", d, d);
}

void bind_encoder_block(TensorBinder & b, const WhisperHparams & hp, int index, WhisperEncoderBlock & l) {
    const int64_t d = hp.encoder_d_model, f = hp.encoder_ffn_dim;
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    b.norm(&l.norm_attn_w, &l.norm_attn_b, p + "norm_attn", d);
    bind_attention(b, p + "attn.", d, &l.attn_q_w, &l.attn_q_b, &l.attn_k_w, &l.attn_v_w, &l.attn_v_b, &l.attn_out_w,
                   &l.attn_out_b);
    b.norm(&l.norm_ffn_w, &l.norm_ffn_b, p + "norm_ffn", d);
    // The feed-forward part widens from d to f and the second layer returns to d, so its output
    // has the width of the block's input.
    b.linear(&l.fc1_w, &l.fc1_b, p + "ffn.fc1", d, f);
    b.linear(&l.fc2_w, &l.fc2_b, p + "ffn.fc2", f, d);
}

void bind_decoder_block(TensorBinder & b, const WhisperHparams & hp, int index, WhisperDecoderBlock & l) {
    const int64_t d = hp.decoder_d_model, f = hp.decoder_ffn_dim;
    const std::string p = "dec.blocks." + std::to_string(index) + ".";
    b.norm(&l.norm_self_w, &l.norm_self_b, p + "norm_self", d);
    bind_attention(b, p + "self_attn.", d, &l.self_q_w, &l.self_q_b, &l.self_k_w, &l.self_v_w, &l.self_v_b,
                   &l.self_out_w, &l.self_out_b);
    b.norm(&l.norm_cross_w, &l.norm_cross_b, p + "norm_cross", d);
    // Cross attention takes the decoder width on both sides of its key and value matrices, so an
    // encoder output fed to them must have that width too.
    bind_attention(b, p + "cross_attn.", d, &l.cross_q_w, &l.cross_q_b, &l.cross_k_w, &l.cross_v_w, &l.cross_v_b,
                   &l.cross_out_w, &l.cross_out_b);
    b.norm(&l.norm_ffn_w, &l.norm_ffn_b, p + "norm_ffn", d);
    b.linear(&l.fc1_w, &l.fc1_b, p + "ffn.fc1", d, f);
    b.linear(&l.fc2_w, &l.fc2_b, p + "ffn.fc2", f, d);
}

// A negative layer count becomes 0; cast directly, -1 would ask for an enormous vector. The loops
// over the layers then run zero times as well.
size_t count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

sornak_status bind_weights(ggml_context * weights, const WhisperHparams & hp, WhisperWeights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(weights, "whisper");
    const int64_t d = hp.encoder_d_model, n_mels = hp.encoder_num_mel_bins, n_fft = hp.frontend_n_fft;
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, so 400 samples give 201
    // values per mel band.
    b.vector(&out->mel_filterbank, "frontend.mel_filterbank", {n_fft / 2 + 1, n_mels});
    b.vector(&out->window, "frontend.window", {n_fft});
    // Kernel width 3, then input and output channels: the first convolution goes from mel bands to
    // the model width, the second keeps that width.
    b.conv(&out->conv0_w, "enc.conv.0.weight", {3, n_mels, d});
    b.vector(&out->conv0_b, "enc.conv.0.bias", {d});
    b.conv(&out->conv1_w, "enc.conv.1.weight", {3, d, d});
    b.vector(&out->conv1_b, "enc.conv.1.bias", {d});
    b.vector(&out->enc_pos_emb, "enc.pos_emb.weight", {d, hp.encoder_max_source_positions});
    b.norm(&out->enc_final_norm_w, &out->enc_final_norm_b, "enc.final_norm", d);
    out->encoder_blocks.assign(count(hp.encoder_n_layers), {});
    // The vector has its full size before the loop, so each index is valid. The loop ends early
    // once the binder has failed, which leaves later blocks unbound; the record is therefore
    // usable only when the status is OK.
    for (int i = 0; i < hp.encoder_n_layers && b.ok(); ++i) bind_encoder_block(b, hp, i, out->encoder_blocks[i]);

    const int64_t D = hp.decoder_d_model;
    // One row of D values per vocabulary id. No separate output projection is bound among the
    // decoder tensors.
    b.matrix(&out->token_embd, "dec.token_embd.weight", {D, hp.decoder_vocab_size});
    b.vector(&out->dec_pos_emb, "dec.pos_emb.weight", {D, hp.decoder_max_target_positions});
    b.norm(&out->dec_final_norm_w, &out->dec_final_norm_b, "dec.final_norm", D);
    out->decoder_blocks.assign(count(hp.decoder_n_layers), {});
    for (int i = 0; i < hp.decoder_n_layers && b.ok(); ++i) bind_decoder_block(b, hp, i, out->decoder_blocks[i]);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::whisper
