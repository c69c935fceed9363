// The granite_speech load hook: capabilities, tokenizer and special pieces, hyper-parameters, the
// context geometry, front end, weights on the chosen back ends, the folded batch norms and the
// packed gate/up matrices.
#include <gguf.h>

#include <utility>

#include "arch/granite/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::granite {
namespace {

constexpr const char * kName = "granite";
constexpr const char * kDefaultVariant = "granite-speech";
constexpr uint16_t kFeatureRecogniser = 0x8;
constexpr int32_t kPromptTokens = 64;
constexpr int32_t kReservedTextTokens = 256;

// The optional capability switches of the file.
sornak_status read_capability_keys(const gguf_context * g, GraniteModel & m) {
    // A file has to opt in, since a missing key counts as false. All four switches are read before
    // the model is touched, so a failed read leaves its capabilities as they were.
    bool words = false, speakers = false, vocabulary = false, prefix = false;
    sornak_status st = gguf_optional_bool(g, "stt.capability.word_timestamps", kName, false, &words);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.capability.speaker_diarization", kName, false, &speakers);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, "stt.capability.vocabulary", kName, false, &vocabulary);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, "stt.capability.transcript_prefix", kName, false, &prefix);
    if (st != SORNAK_STATUS_OK) return st;
    // set_capabilities starts from word timestamps, so this can only take them away.
    if (!words) m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    // Clears the bit as well as setting it, and leaves the other feature bits alone.
    const auto set = [&](uint16_t bit, bool on) { m.features = on ? (m.features | bit) : (m.features & ~bit); };
    set(SORNAK_FEATURE_DIARIZATION, speakers);
    set(SORNAK_FEATURE_VOCABULARY, vocabulary);
    set(SORNAK_FEATURE_TRANSCRIPT_PREFIX, prefix);
    return SORNAK_STATUS_OK;
}

// Returns no status: if the geometry cannot be worked out, the budget is left unfilled and
// max_audio_ms is 0.
void set_context_geometry(GraniteModel & m) {
    const GraniteHparams & hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);
    const int32_t q = budget_queries(hp);
    if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.max_position_embeddings < 1) return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    m.budget.reserved_positions = kPromptTokens;
    m.budget.min_generation_budget = kReservedTextTokens;
    // This is the time one projector embedding stands for, as generation_budget multiplies it by
    // the number of audio embeddings. Window 15 with 3 queries is 5 encoder frames, or 10 mel
    // frames of 10 ms at hop 160 and 16000 Hz, so 100 ms. The cast keeps fractions, as in 16 / 3.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.window_size) / q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // The final 2 counts keys and values. With 4 key/value heads of 128 and 40 layers, one
    // position takes 40960 elements.
    m.budget.kv_elements_per_position = int64_t{hp.n_kv_heads} * hp.head_dim * hp.dec_n_layers * 2;
}

// Needs both the tokenizer and the hyper-parameters. Token ids index the decoder's embedding table
// and its logits, so the two sizes must match exactly; without an end id the decoder would have no
// stop token.
sornak_status check_vocabulary(GraniteModel & m) {
    GraniteHparams & hp = m.hparams;
    hp.eos_id = m.vocab.eos_id;
    const int32_t n = static_cast<int32_t>(m.vocab.tokens.size());
    if (n != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", n, hp.vocab_size);
    if (hp.eos_id < 0) return log_load_error(kName, "tokenizer has no eos_token_id");
    return SORNAK_STATUS_OK;
}

MelConfig mel_config(const GraniteHparams & hp) {
    MelConfig c = mel_settings(hp);
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// Called as the last load step, after pack_block_gate_up has worked on dec_blocks, so the view
// describes the final state of the weights.
void make_decoder_view(GraniteModel & m) {
    const GraniteHparams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    d.head = m.weights.output;
    d.blocks = lm_blocks(m.weights.dec_blocks);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
}

// The metadata steps come before the weights, so an unsuitable file fails before its tensors are
// loaded. Each step uses results of earlier ones, and the first error is returned as it is.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, GraniteModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    // Has to follow load_head, which is given set_capabilities: in the other order the fixed
    // values would overwrite the file's switches.
    if (st == SORNAK_STATUS_OK) st = read_capability_keys(meta, m);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(meta, "tokenizer.chat_template", kName, "", &m.chat_template);
    if (st == SORNAK_STATUS_OK) st = find_special_pieces(m.vocab, &m.pieces);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    // Needs the bound encoder blocks and the back ends, so it cannot move ahead of load_weights.
    if (st == SORNAK_STATUS_OK) st = fuse_batch_norm(m);
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, m.hparams.hidden_size, m.hparams.intermediate_size,
                                m.weights.dec_blocks, &m.packed, kName);
    if (st == SORNAK_STATUS_OK) make_decoder_view(m);
    return st;
}

}  // namespace

GraniteModel::GraniteModel() { descriptor = &arch_ops; }

// Assigns features instead of adding to them, which drops bits set earlier; read_capability_keys
// then adjusts the result to the file.
void set_capabilities(GraniteModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_WORD;
    m.caps.translate = true;
    m.caps.lang_detect = false;
    m.caps.streaming = false;
    m.caps.realtime = false;
    m.features = kFeatureRecogniser;
}

sornak_status find_special_pieces(const Tokenizer & vocab, SpecialPieces * p) {
    const std::pair<const char *, int32_t *> required[] = {
        {"<|audio|>", &p->audio}, {"<|end_of_text|>", &p->end_of_text}, {"<|pad|>", &p->pad}};
    for (const auto & [piece, id] : required) {
        *id = vocab.find(piece);
        if (*id < 0) return log_load_error(kName, "tokenizer missing required piece \"%s\"", piece);
    }
    // A missing role piece is no error. It leaves a negative id, and build_prompt then chooses the
    // plain USER/ASSISTANT format.
    p->start_of_role = vocab.find("<|start_of_role|>");
    p->end_of_role = vocab.find("<|end_of_role|>");
    return SORNAK_STATUS_OK;
}

sornak_status fuse_batch_norm(GraniteModel & m) {
    // Calling back() on an empty vector is undefined, so the list is tested first.
    if (m.backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Channel width inside the convolution module, for example 1024 * 2 = 2048.
    const int64_t cw = int64_t{m.hparams.enc_hidden} * m.hparams.enc_conv_expansion;
    return granite_family::fold_block_batch_norms(m.weights.enc_blocks, cw, m.backends.backends.back(), kName,
                                                  &m.batch_norms);
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<GraniteModel>(ctx, params, out, load_model);
}

}  // namespace sornak::granite
