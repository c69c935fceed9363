/*
 * Model settings are read from GGUF metadata into one record, tested for consistency, and turned
 * into a limit on audio length. load_hparams runs four readers in a fixed order and stops at the
 * first failure; it does not call check_geometry, which expects a filled record. captured_block
 * gives the meaning of a layer index and is shared with the encoder builder. budget_queries and
 * max_audio_ms work on the record alone and test the values they divide by themselves.
 */
#include "arch/granite_nar/hparams.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::granite_nar {
namespace {

constexpr const char * kName = "granite_nar";
// Positions of the language model held back from audio when max_audio_ms works out the longest
// input.
constexpr int32_t kReservedTextPositions = 256;
// Stands in for the block ÷ rate quotient when the rate is not positive, so that budget_queries
// need not divide by it.
constexpr int32_t kQueriesWithoutRate = 3;

const std::string kPrefix = "stt.granite_nar.";

sornak_status read_encoder(const gguf_context * g, GraniteNarHparams * hp) {
    const std::string e = kPrefix + "encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"hidden", &hp->enc_hidden},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"head_dim", &hp->enc_head_dim},
                                          {"input_dim", &hp->enc_input_dim},
                                          {"output_dim", &hp->enc_output_dim},
                                          {"bpe_output_dim", &hp->bpe_output_dim},
                                          {"bpe_pool_window", &hp->bpe_pool_window}});
    if (st != SORNAK_STATUS_OK) return st;
    // Older files lack the blank id; the getter's line is logged and blank 0 is used.
    if (gguf_require_u32(g, (e + "bpe_blank_id").c_str(), kName, &hp->bpe_blank_id) != SORNAK_STATUS_OK)
        hp->bpe_blank_id = 0;
    st = gguf_require_u32s(g, e, kName,
                           {{"self_cond_layer", &hp->self_cond_layer},
                            {"feedforward_mult", &hp->enc_ff_mult},
                            {"conv_kernel_size", &hp->enc_conv_kernel},
                            {"conv_expansion", &hp->enc_conv_expansion},
                            {"max_pos_emb", &hp->enc_max_pos_emb},
                            {"context_size", &hp->enc_context_size}});
    if (st != SORNAK_STATUS_OK) return st;
    // Three outcomes are kept apart: an absent key gets a default, a list that was read is kept as
    // it is, and anything else is a load error. An empty list passes here and is refused by
    // check_geometry.
    const int got = gguf_try_i32_array(g, (e + "layer_indices").c_str(), &hp->layer_indices);
    // The entry −1 stands for the last block, so a file without the key captures the final encoder
    // output alone.
    if (got == kAbsent) hp->layer_indices = {-1};
    if (got != kAbsent && got != kRead) {
        log_message(kLogError, "%s: encoder.layer_indices wrong type", kName);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

sornak_status read_projector(const gguf_context * g, GraniteNarHparams * hp) {
    const std::string p = kPrefix + "projector.";
    const auto key = [&](const char * k) { return p + k; };
    sornak_status st = gguf_require_u32s(g, p, kName,
                                         {{"n_layers", &hp->prj_n_layers},
                                          {"hidden", &hp->prj_hidden},
                                          {"mlp_ratio", &hp->prj_mlp_ratio},
                                          {"n_heads", &hp->prj_n_heads},
                                          {"encoder_dim", &hp->prj_encoder_dim},
                                          {"num_encoder_layers", &hp->prj_num_encoder_layers},
                                          {"block_size", &hp->prj_block_size},
                                          {"downsample_rate", &hp->prj_downsample_rate},
                                          {"llm_dim", &hp->prj_llm_dim}});
    // From here on each read runs only if the status is still OK, so the first failure is the one
    // returned and later fields keep their earlier values.
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, key("layernorm_eps").c_str(), kName, &hp->prj_layernorm_eps);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("attn_bias").c_str(), kName, true, &hp->prj_attn_bias);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("mlp_bias").c_str(), kName, true, &hp->prj_mlp_bias);
    // This key lies directly under the model prefix, not under "projector." like the others in
    // this function.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (kPrefix + "scale_projected_embeddings").c_str(), kName, true,
                                &hp->scale_projected_embeddings);
    return st;
}

sornak_status read_decoder(const gguf_context * g, GraniteNarHparams * hp) {
    const std::string d = kPrefix + "text.";
    const auto key = [&](const char * k) { return d + k; };
    sornak_status st = gguf_require_u32s(g, d, kName,
                                         {{"n_layers", &hp->dec_n_layers},
                                          {"hidden", &hp->dec_hidden},
                                          {"intermediate", &hp->dec_intermediate},
                                          {"n_heads", &hp->dec_n_heads},
                                          {"n_kv_heads", &hp->dec_n_kv_heads},
                                          {"head_dim", &hp->dec_head_dim}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("hidden_act").c_str(), kName, &hp->dec_hidden_act);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName,
                               {{"rms_norm_eps", &hp->dec_rms_norm_eps}, {"rope_theta", &hp->dec_rope_theta}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, key("max_position_embeddings").c_str(), kName, &hp->dec_max_position_embeddings);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, key("tie_word_embeddings").c_str(), kName, true, &hp->dec_tie_word_embeddings);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, key("vocab_size").c_str(), kName, &hp->dec_vocab_size);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName,
                               {{"embedding_multiplier", &hp->embedding_multiplier},
                                {"logits_scaling", &hp->logits_scaling},
                                {"attention_multiplier", &hp->attention_multiplier},
                                {"residual_multiplier", &hp->residual_multiplier}});
    if (st == SORNAK_STATUS_OK)
        st =
            gguf_require_u32s(g, d, kName, {{"bos_id", &hp->bos_id}, {"eos_id", &hp->eos_id}, {"pad_id", &hp->pad_id}});
    return st;
}

sornak_status read_frontend(const gguf_context * g, GraniteNarHparams * hp) {
    // The audio settings have a prefix of their own, outside the model's; only `ctc_chars` below
    // is read under the model prefix.
    const std::string f = "stt.frontend.";
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = gguf_require_string(g, key("type").c_str(), kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, f, kName,
                               {{"sample_rate", &hp->sample_rate},
                                {"num_mels", &hp->num_mels},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("window").c_str(), kName, &hp->window);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("normalize").c_str(), kName, &hp->normalize);
    // A file may leave out the padding mode and the mel scale; "reflect" and "htk" are then used,
    // while the other frontend settings above are required.
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("pad_mode").c_str(), kName, "reflect", &hp->pad_mode);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("mel_norm").c_str(), kName, "htk", &hp->mel_norm);
    if (st != SORNAK_STATUS_OK) return st;
    // An absent character list is accepted; only a key of the wrong type fails the load.
    const int got = gguf_try_string_array(g, (kPrefix + "ctc_chars").c_str(), &hp->ctc_chars);
    if (got != kAbsent && got != kRead) {
        log_message(kLogError, "%s: ctc_chars wrong type", kName);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v <= 0) return false;
    return true;
}

}  // namespace

// Positive entries count blocks from 1, negative ones from the end, and 0 means the first block
// just as 1 does. With 16 blocks, 1 gives 0, 16 gives 15, −1 gives 15 and −16 gives 0, while 17
// and −17 lie outside and give −1.
int32_t captured_block(int32_t entry, int32_t n_layers) {
    // The 64-bit arithmetic keeps extreme entries from overflowing before the range test.
    const int64_t block = entry >= 1 ? int64_t{entry} - 1 : entry == 0 ? 0 : int64_t{n_layers} + entry;
    return block >= 0 && block < n_layers ? static_cast<int32_t>(block) : -1;
}

sornak_status check_geometry(const GraniteNarHparams & hp) {
    // This comes first because later tests depend on it: the remainder by `dec_n_kv_heads` would
    // divide by zero otherwise.
    if (!all_positive(
            {hp.enc_n_layers,     hp.enc_hidden,     hp.enc_n_heads,     hp.enc_head_dim,       hp.enc_input_dim,
             hp.enc_output_dim,   hp.enc_ff_mult,    hp.enc_conv_kernel, hp.enc_conv_expansion, hp.enc_max_pos_emb,
             hp.enc_context_size, hp.prj_n_layers,   hp.prj_hidden,      hp.prj_mlp_ratio,      hp.prj_n_heads,
             hp.prj_encoder_dim,  hp.prj_block_size, hp.prj_llm_dim,     hp.dec_n_layers,       hp.dec_hidden,
             hp.dec_intermediate, hp.dec_n_heads,    hp.dec_n_kv_heads,  hp.dec_head_dim,       hp.dec_vocab_size}))
        return log_load_error(kName, "encoder, projector and text sizes must be positive");
    // The binder, the projector and the run divide by the rate.
    if (hp.prj_downsample_rate <= 0)
        return log_load_error(kName, "projector.downsample_rate (%d) must be positive", hp.prj_downsample_rate);
    // A window must split into whole groups of frames, one group per query: 15 and 5 give 3
    // queries, while 15 and 4 would leave 3 frames over.
    if (hp.prj_block_size % hp.prj_downsample_rate != 0)
        return log_load_error(kName, "projector.block_size (%d) is not a multiple of downsample_rate (%d)",
                              hp.prj_block_size, hp.prj_downsample_rate);
    // Without a BPE head, a window or a CTC head (one block) no hypothesis is ever made, and every
    // run would "succeed" with empty text.
    if (hp.bpe_output_dim <= 0 || hp.bpe_pool_window <= 0)
        return log_load_error(kName, "encoder.bpe_output_dim (%d) and bpe_pool_window (%d) must be positive",
                              hp.bpe_output_dim, hp.bpe_pool_window);
    // The head sits behind the first half of the stack, n_layers ÷ 2 blocks rounded down, which is
    // 0 for a single block.
    if (hp.enc_n_layers < 2)
        return log_load_error(kName, "encoder.n_layers (%d) leaves no block for the CTC head", hp.enc_n_layers);
    // An encoder row holds two mel frames side by side, so 80 mels need an input of 160.
    // max_audio_ms relies on the same factor of two.
    if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.num_mels})
        return log_load_error(kName, "encoder.input_dim (%d) != 2 * stt.frontend.num_mels (%d)", hp.enc_input_dim,
                              hp.num_mels);
    // The projector cuts the joined captures into slices of `prj_encoder_dim`, one per layer. With
    // another width the slices would run across layer borders.
    if (hp.prj_encoder_dim != hp.enc_hidden)
        return log_load_error(kName, "projector.encoder_dim (%d) != encoder.hidden (%d)", hp.prj_encoder_dim,
                              hp.enc_hidden);
    if (hp.enc_conv_kernel % 2 == 0)
        return log_load_error(kName,
                              "encoder.conv_kernel_size (%d) is even; the convolution would change the frame "
                              "count",
                              hp.enc_conv_kernel);
    // Query t and key s of a block read relative row P + t − s, which must lie in the 2P + 1 rows.
    if (hp.enc_context_size - 1 > hp.enc_max_pos_emb)
        return log_load_error(kName, "encoder.context_size (%d) - 1 > max_pos_emb (%d)", hp.enc_context_size,
                              hp.enc_max_pos_emb);
    // Without an entry the encoder builder has nothing to join and returns no graph.
    if (hp.layer_indices.empty()) return log_load_error(kName, "encoder.layer_indices is empty");
    // A BPE class other than the blank becomes a token id of the language model (one below it with
    // blank 0), which the decoder looks up in its embedding.
    const int64_t last_class = int64_t{hp.bpe_output_dim} - 1;
    // With 1001 classes the last class is 1000. Blank 0 shifts classes 1 to 1000 down to ids 0 to
    // 999, and blank 1000 leaves classes 0 to 999, so the largest id is 999 either way. A blank in
    // between leaves class 1000 in use as an id.
    const int64_t largest_id = hp.bpe_blank_id == 0 || hp.bpe_blank_id == last_class ? last_class - 1 : last_class;
    if (largest_id >= hp.dec_vocab_size)
        return log_load_error(kName, "encoder.bpe_output_dim (%d) gives token ids past text.vocab_size (%d)",
                              hp.bpe_output_dim, hp.dec_vocab_size);
    // Query heads share key and value heads in equal groups: 16 heads over 4 make groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_load_error(kName, "text.n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.dec_n_kv_heads);
    return check_epsilons(kName, {{"stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps},
                                  {"stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps}});
}

// Null arguments are refused before any read. After a failure the record may be partly filled, so
// its content should be used only when the status is OK.
sornak_status load_hparams(const gguf_context * g, GraniteNarHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_projector(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    return st;
}

int32_t budget_queries(const GraniteNarHparams & hp) {
    // A result of 0 means that no query fits: the block is empty or shorter than one group of
    // frames. max_audio_ms then reports 0.
    if (hp.prj_block_size <= 0 || hp.prj_block_size < hp.prj_downsample_rate) return 0;
    return hp.prj_downsample_rate > 0 ? hp.prj_block_size / hp.prj_downsample_rate : kQueriesWithoutRate;
}

// Each window of audio costs q positions of the language model, so the positions left after the
// reserve bound the duration. With 4096 positions, q = 3, a block of 15, a hop of 160 and 16000
// Hz, 3840 positions hold 1280 windows of 300 ms, which makes 384000 ms.
int64_t max_audio_ms(const GraniteNarHparams & hp) {
    const int32_t q = budget_queries(hp);
    // The position count must exceed the reserve before the subtraction below, because a negative
    // difference would turn into a huge unsigned number.
    if (q < 1 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= kReservedTextPositions)
        return 0;
    // Rounded down, since a window that lacks room for all its queries does not count.
    const uint64_t windows =
        static_cast<uint64_t>(hp.dec_max_position_embeddings - kReservedTextPositions) / static_cast<uint64_t>(q);
    // The factor 2000 is 1000 ms times the two mel frames in an encoder row. Multiplying before
    // the division keeps the fraction of a millisecond per window; the product in the example
    // above is 6144000000, which already needs 64 bits.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.prj_block_size) * static_cast<uint64_t>(hp.hop_length) *
                                windows * 2000u / static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace sornak::granite_nar
