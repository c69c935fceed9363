/*
 * Looks up a loaded model's tensors by name, checks their shapes against the hyper-parameters and
 * stores the handles in the weights record. One binder carries its error state through the
 * encoder, the projection, the decoder blocks and the head, so its result is tested at a few
 * points and not after each call. The token embedding is fetched directly from the context, with
 * checks and messages of its own. The encoder part is bound by the shared FastConformer code, from
 * a record translated out of this model's hyper-parameters.
 */
#include "arch/cohere/weights.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::cohere {
namespace {

constexpr const char * kName = "cohere";

// Binds one decoder layer, each weight together with its bias. Attention projections keep the
// width D; the feed-forward pair goes from D to F and back, so the two size arguments swap between
// its lines.
void bind_decoder_block(TensorBinder & b, const CohereHParams & hp, int index, CohereDecoderBlock & w) {
    const int64_t D = hp.dec_hidden, F = hp.dec_inner;
    // Index 0 gives names such as "dec.blocks.0.norm_self".
    const std::string p = "dec.blocks." + std::to_string(index) + ".";
    b.norm(&w.norm1_w, &w.norm1_b, p + "norm_self", D);
    b.linear(&w.self_q_w, &w.self_q_b, p + "self_attn.q", D, D);
    b.linear(&w.self_k_w, &w.self_k_b, p + "self_attn.k", D, D);
    b.linear(&w.self_v_w, &w.self_v_b, p + "self_attn.v", D, D);
    b.linear(&w.self_o_w, &w.self_o_b, p + "self_attn.out", D, D);
    b.norm(&w.norm2_w, &w.norm2_b, p + "norm_cross", D);
    b.linear(&w.cross_q_w, &w.cross_q_b, p + "cross_attn.q", D, D);
    b.linear(&w.cross_k_w, &w.cross_k_b, p + "cross_attn.k", D, D);
    b.linear(&w.cross_v_w, &w.cross_v_b, p + "cross_attn.v", D, D);
    b.linear(&w.cross_o_w, &w.cross_o_b, p + "cross_attn.out", D, D);
    b.norm(&w.norm3_w, &w.norm3_b, p + "norm_ff", D);
    b.linear(&w.ffn_up_w, &w.ffn_up_b, p + "ff.dense_in", D, F);
    b.linear(&w.ffn_down_w, &w.ffn_down_b, p + "ff.dense_out", F, D);
}

// The embedding is also the output head, so its rows must be exactly the tokenizer's pieces.
sornak_status bind_token_embedding(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (!t) return log_load_error(kName, "missing tensor \"dec.embed.token.weight\"");
    // In ggml ne[0] is the row length, so this checks the embedding width; the row count follows.
    if (t->ne[0] != hp.dec_hidden)
        return log_load_error(kName, "dec.embed.token.weight ne[0]=%lld, expected %lld",
                              static_cast<long long>(t->ne[0]), static_cast<long long>(hp.dec_hidden));
    // ggml_nrows multiplies the higher dimensions in, so a tensor with 100 rows and ne[2] = 2 is
    // reported as having 200.
    if (t->ne[1] != hp.vocab_size || t->ne[2] != 1 || t->ne[3] != 1)
        return log_load_error(kName, "dec.embed.token.weight has %lld rows, the tokenizer %d pieces",
                              static_cast<long long>(ggml_nrows(t)), hp.vocab_size);
    w.token_embd = t;
    return SORNAK_STATUS_OK;
}

}  // namespace

fastconformer::EncoderHparams encoder_hparams(const CohereHParams & hp) {
    fastconformer::EncoderHparams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.enc_conv_kernel;
    e.subsampling_factor = hp.enc_subsampling_factor;
    e.subsampling_channels = hp.enc_subsampling_channels;
    e.pos_emb_max_len = hp.enc_pos_emb_max_len;
    e.use_bias = true;  // every bias is required whatever the file's use_bias says
    // Fixed here and not taken from the hyper-parameters.
    e.conv_norm_type = fastconformer::kConvBatchNorm;
    e.num_mels = hp.num_mels;
    e.sample_rate = hp.sample_rate;
    e.n_fft = hp.n_fft;
    e.win_length = hp.win_length;
    e.hop_length = hp.hop_length;
    return e;
}

sornak_status bind_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights * out) {
    if (!ctx || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    fastconformer::bind_encoder(b, encoder_hparams(hp), &out->encoder);
    const int64_t D = hp.dec_hidden;
    b.linear(&out->enc_dec_proj_w, &out->enc_dec_proj_b, "enc_dec_proj", hp.enc_d_model, D);
    // The embedding lookup does not go through the binder, so an earlier failure has to be
    // returned before it.
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = bind_token_embedding(ctx, hp, *out); st != SORNAK_STATUS_OK) return st;
    b.vector(&out->pos_enc, "dec.embed.pos_enc", {D, hp.dec_max_seq_len});
    b.norm(&out->embed_norm_w, &out->embed_norm_b, "dec.embed.norm", D);
    // The clamp keeps a negative layer count from turning into a huge size_t; the loop below then
    // binds nothing.
    out->dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) bind_decoder_block(b, hp, i, out->dec_blocks[i]);
    b.norm(&out->final_norm_w, &out->final_norm_b, "dec.final_norm", D);
    b.vector(&out->head_b, "head.bias", {hp.vocab_size});
    // Covers everything bound since the last test. On failure the record may be partly filled and
    // must not be used.
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::cohere
