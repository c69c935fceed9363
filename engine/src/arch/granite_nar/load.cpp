// The granite_speech_nar load hook: capabilities, tokenizer, hyper-parameters and their checks,
// the context geometry, front end, weights on the chosen back ends, the folded batch norms and the
// packed gate/up matrices.
#include "arch/granite_nar/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::granite_nar {
namespace {

constexpr const char * kName = "granite_nar";
constexpr const char * kDefaultVariant = "granite-speech-nar";
constexpr uint16_t kFeatureRecogniser = 0x8;
// Positions of the decoder context kept for text; set_context_geometry passes it on as the minimum
// generation budget.
constexpr int32_t kReservedTextTokens = 256;

// Needs load_head to have filled the vocabulary and load_hparams the numbers, because it compares
// the two and replaces the file's bos and eos ids with the tokenizer's. check_geometry runs last
// so that it sees those final ids and a vocabulary size already known to equal the token count.
sornak_status check_tokenizer_and_widths(GraniteNarModel & m) {
    GraniteNarHparams & hp = m.hparams;
    if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size()))
        return log_load_error(kName, "prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                              hp.prj_num_encoder_layers, hp.layer_indices.size());
    // The projector's rows enter the language model as embeddings, and the run sizes its read of
    // them by dec_hidden, so the two widths must be the same number.
    if (hp.dec_hidden != hp.prj_llm_dim)
        return log_load_error(kName, "dec_hidden (%d) != prj_llm_dim (%d)", hp.dec_hidden, hp.prj_llm_dim);
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // This id fills the empty slots of the decoder's input and is what the collapse drops
    // afterwards, so a model without one cannot run.
    if (hp.eos_id < 0) return log_load_error(kName, "tokenizer has no eos_token_id");
    const int32_t n = static_cast<int32_t>(m.vocab.tokens.size());
    if (n != hp.dec_vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != dec_vocab_size (%d)", n, hp.dec_vocab_size);
    return check_geometry(hp);
}

void set_context_geometry(GraniteNarModel & m) {
    const GraniteNarHparams & hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);
    const int32_t q = budget_queries(hp);
    // An unusable geometry is not an error: the function returns without marking the budget
    // filled. Past this line both divisors below, q and sample_rate, are at least 1.
    if (q < 1 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= 0) return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.dec_max_position_embeddings;
    m.budget.reserved_positions = 0;
    m.budget.min_generation_budget = kReservedTextTokens;
    // Encoder rows per query, times two mel frames per stacked row, times the hop in milliseconds.
    // A block of 15 with 3 queries, hop 160 and 16000 Hz gives 5 × 2 × 10 = 100 ms for each audio
    // row.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.prj_block_size) / q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // The last factor counts keys and values: 4 heads of 64 over 40 layers make 4 × 64 × 40 × 2 =
    // 20480. The first operand is 64-bit so that the product is too.
    m.budget.kv_elements_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
}

MelConfig mel_config(const GraniteNarHparams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The mel filters reach up to half the sample rate, 8000 Hz for 16000 Hz audio.
    c.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    return c;
}

// Copies tensor handles and numbers out of the model, so it has to follow the binding of the
// weights; made earlier, the view would hold null tensors.
void make_decoder_view(GraniteNarModel & m) {
    const GraniteNarHparams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    // No separate head tensor, since the token embedding also serves as the output matrix.
    d.head = nullptr;
    d.blocks = lm_blocks(m.weights.dec_blocks);
    d.hp.n_head = hp.dec_n_heads;
    d.hp.n_kv_head = hp.dec_n_kv_heads;
    d.hp.head_dim = hp.dec_head_dim;
    d.hp.rope_n_ctx_orig = hp.dec_max_position_embeddings;
    d.hp.rms_eps = hp.dec_rms_norm_eps;
    d.hp.rope_theta = hp.dec_rope_theta;
    d.hp.attn_scale = hp.attention_multiplier;
    d.hp.residual_scale = hp.residual_multiplier;
    d.hp.embed_scale = hp.embedding_multiplier;
    d.hidden = hp.dec_hidden;
    d.vocab = hp.dec_vocab_size;
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, GraniteNarModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st == SORNAK_STATUS_OK) st = check_tokenizer_and_widths(m);
    if (st != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    // The front end is built before the weights, so a mel configuration that fails ends the load
    // before any tensor data is placed.
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    // Each later step runs only while st is OK, so the first failure is what the caller gets.
    // Folding needs the bound encoder blocks and packing the bound decoder blocks.
    if (st == SORNAK_STATUS_OK) st = fuse_batch_norm(m);
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                m.weights.dec_blocks, &m.packed, kName);
    if (st == SORNAK_STATUS_OK) make_decoder_view(m);
    return st;
}

}  // namespace

GraniteNarModel::GraniteNarModel() { descriptor = &arch_ops; }

void set_capabilities(GraniteNarModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.lang_detect = false;
    m.caps.streaming = false;
    m.caps.realtime = false;
    m.features = kFeatureRecogniser;
}

sornak_status fuse_batch_norm(GraniteNarModel & m) {
    if (m.weights.enc_blocks.empty()) return SORNAK_STATUS_OK;
    // back() on an empty list is undefined, hence the check before the last back end is taken.
    if (m.backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Must be the same convolution width that bind_weights gives the encoder blocks, for example
    // 1024 × 2 = 2048.
    const int64_t cw = int64_t{m.hparams.enc_hidden} * m.hparams.enc_conv_expansion;
    return granite_family::fold_block_batch_norms(m.weights.enc_blocks, cw, m.backends.backends.back(), kName,
                                                  &m.batch_norms);
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<GraniteNarModel>(ctx, params, out, load_model);
}

}  // namespace sornak::granite_nar
