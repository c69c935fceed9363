// The voxtral load hook: capabilities, tokenizer and control tokens, hyper-parameters, the longest
// audio and the context geometry, front end, weights on the chosen back ends, packed gate/up
// matrices.
#include <utility>

#include "arch/voxtral/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::voxtral {
namespace {

constexpr const char * kName = "voxtral";
constexpr const char * kDefaultVariant = "voxtral-mini-3b-2507";
constexpr uint16_t kFeatureRecogniser = 0x8;
// Context positions set aside for the prompt's non-audio tokens; both the reported budget and the
// audio limit use it.
constexpr int32_t kFixedPromptTokens = 16;

// The geometry of one audio window, when the file gives it whole.
bool window_known(const VoxtralHparams & hp) {
    // Requiring the factor not to exceed the positions keeps tokens per window at 1 or more, so
    // callers can divide by it. The defaults of audio_geometry are not applied here.
    return hp.max_source_positions > 0 && hp.downsample_factor > 0 && hp.downsample_factor <= hp.max_source_positions &&
           hp.nb_max_frames > 0 && hp.hop_length > 0 && hp.sample_rate > 0;
}

// Multiplies before dividing to keep precision: 3000 frames with hop 160 at 16000 Hz give 30000
// ms. The sample rate must be positive, which window_known establishes first.
uint64_t ms_per_window(const VoxtralHparams & hp) {
    return static_cast<uint64_t>(hp.nb_max_frames) * static_cast<uint64_t>(hp.hop_length) * 1000u /
           static_cast<uint64_t>(hp.sample_rate);
}

// Needs the hyper-parameters already read. The audio limit is always set, to 0 when it cannot be
// derived, while the budget stays unfilled unless both the window and the decoder context are
// known.
void set_context_geometry(VoxtralModel & m) {
    const VoxtralHparams & hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);
    if (!window_known(hp) || hp.max_position_embeddings <= 0) return;
    const int32_t tokens_per_chunk = hp.max_source_positions / hp.downsample_factor;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    m.budget.reserved_positions = kFixedPromptTokens;
    m.budget.min_generation_budget = kGenerationReserve;
    // An encoder frame here means one projected audio token: 30000 ms over 375 tokens is 80 ms
    // each.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.nb_max_frames) * hp.hop_length * 1000.0 / hp.sample_rate / tokens_per_chunk;
    // The factor 2 counts keys and values. With 8 heads of 128 over 30 layers a position takes
    // 61440 elements.
    m.budget.kv_elements_per_position = int64_t{2} * hp.n_kv_heads * hp.head_dim * hp.dec_n_layers;
}

// The tokenizer must agree with the decoder on every id a run feeds or reads.
sornak_status check_vocabulary(VoxtralModel & m) {
    // Copies the tokenizer's ids into the hyper-parameters and requires equal vocabulary sizes, so
    // that a token id and a logit index mean the same entry. A missing bos is left to
    // resolve_control_tokens.
    VoxtralHparams & hp = m.hparams;
    hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    if (hp.n_vocab != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    if (hp.eos_id < 0) return log_load_error(kName, "GGUF tokenizer has no eos_token_id");
    return SORNAK_STATUS_OK;
}

// Every prompt holds the placeholder once per audio token, and its embedding row is looked up.
sornak_status check_placeholder(const VoxtralHparams & hp) {
    // Valid ids run from 0 to vocab_size - 1. That bound also holds for the tokenizer, since
    // check_vocabulary has already matched the two sizes.
    if (hp.audio_token_id >= 0 && hp.audio_token_id < hp.vocab_size) return SORNAK_STATUS_OK;
    return log_load_error(kName, "stt.voxtral.audio_token_id (%d) is outside the vocabulary (%d tokens)",
                          hp.audio_token_id, hp.vocab_size);
}

MelConfig mel_config(const VoxtralHparams & hp) {
    MelConfig c = mel_settings(hp);
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// Gathers what the causal_lm builders read into one structure that points at the model's own
// tensors, so it stays valid only as long as they do. The head is the separate output matrix,
// whatever the tie setting says.
void make_decoder_view(VoxtralModel & m) {
    const VoxtralHparams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    d.head = m.weights.output;
    d.blocks = lm_blocks(m.weights.dec_layers);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
}

// Runs the cheap steps first, so that a bad key, vocabulary or control token fails before any
// weights are loaded. The placeholder check relies on the vocabulary check before it. The decoder
// view comes last because it reads dec_layers, which must be bound and packed by then.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, VoxtralModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    if ((st = resolve_control_tokens(m.vocab, &m.control)) != SORNAK_STATUS_OK) return st;
    if ((st = check_placeholder(m.hparams)) != SORNAK_STATUS_OK) return st;
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, m.hparams.hidden_size, m.hparams.intermediate_size,
                                m.weights.dec_layers, &m.packed, kName);
    if (st == SORNAK_STATUS_OK) make_decoder_view(m);
    return st;
}

}  // namespace

VoxtralModel::VoxtralModel() { descriptor = &arch_ops; }

// Sets what holds for any file of this architecture. The features are added with OR so that bits
// already set survive. The longest audio depends on hyper-parameters and is filled in by
// set_context_geometry.
void set_capabilities(VoxtralModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = true;
    m.features |= kFeatureRecogniser | SORNAK_FEATURE_INSTRUCT;
}

// Converts the context left after the fixed prompt and the generation reserve into audio time, or
// returns 0 when the window is unknown or nothing is left. The early return also keeps the
// subtraction positive before the unsigned cast.
int64_t max_audio_ms(const VoxtralHparams & hp) {
    if (!window_known(hp) || hp.max_position_embeddings <= kFixedPromptTokens + kGenerationReserve) return 0;
    const uint64_t tokens_per_chunk = static_cast<uint64_t>(hp.max_source_positions / hp.downsample_factor);
    const uint64_t room = static_cast<uint64_t>(hp.max_position_embeddings - kFixedPromptTokens - kGenerationReserve);
    // Multiplying first credits part of a window: room for 100 tokens at 375 per 30000 ms gives
    // 8000 ms, not 0.
    return static_cast<int64_t>(ms_per_window(hp) * room / tokens_per_chunk);
}

// Looks up the prompt's marker pieces by their exact text and stops at the first one not found,
// leaving the later fields untouched. bos and eos come from the tokenizer's own ids instead, and
// both are required.
sornak_status resolve_control_tokens(const Tokenizer & tok, ControlTokens * out) {
    const std::pair<const char *, int32_t *> pieces[] = {{"[INST]", &out->inst},
                                                         {"[BEGIN_AUDIO]", &out->begin_audio},
                                                         {"[/INST]", &out->inst_end},
                                                         {"[TRANSCRIBE]", &out->transcribe}};
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) return log_load_error(kName, "control token \"%s\" not in tokenizer", piece);
    }
    out->bos = tok.bos_id;
    out->eos = tok.eos_id;
    if (out->bos < 0 || out->eos < 0) return log_load_error(kName, "tokenizer missing bos/eos id");
    return SORNAK_STATUS_OK;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<VoxtralModel>(ctx, params, out, load_model);
}

}  // namespace sornak::voxtral
