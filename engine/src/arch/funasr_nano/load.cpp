// The funasr_nano load hook: capabilities, tokenizer and chat pieces, hyper-parameters, the
// context geometry, weights on the chosen back ends, packed gate/up matrices, then the front end.
#include <gguf.h>

#include "arch/funasr_nano/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/fbank_frontend_load.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::funasr_nano {
namespace {

constexpr const char * kName = "funasr_nano";
constexpr const char * kDefaultVariant = "fun-asr-nano-2512";
constexpr uint16_t kFeatureRecogniser = 0x8;

// Derives the limits a run is planned with from the hyper-parameters alone, so it can run before
// any weight is loaded. The longest audio is set even when the check below returns early; the
// budget is then left as it was and never marked filled here.
void set_context_geometry(FunAsrNanoModel & m) {
    const FunAsrNanoHparams & hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);
    // The sample rate is a divisor below, and a zero in the other values would give an empty
    // context or audio tokens lasting 0 ms.
    if (hp.max_position_embeddings < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    m.budget.reserved_positions = kPromptPositions;
    m.budget.min_generation_budget = kOutputPositions;
    // Milliseconds of audio behind one audio token, not one feature frame. With the low frame
    // rate, lfr_n 6, hop 160 and 16000 Hz this is 8 * 6 * 160 * 1000 / 16000 = 480. The cast comes
    // first so that the whole product is computed in double.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(frames_per_audio_token(hp)) * hp.lfr_n * hp.hop_length * 1000.0 / hp.sample_rate;
    // The factor 2 counts a key and a value per head element. Starting from int64_t keeps the
    // product out of 32-bit arithmetic; 8 heads of 128 over 28 layers give 57344.
    m.budget.kv_elements_per_position = int64_t{hp.n_kv_heads} * hp.head_dim * hp.dec_n_layers * 2;
}

// The tokenizer must agree with the decoder on every id a run feeds or reads.
sornak_status check_vocabulary(FunAsrNanoModel & m) {
    FunAsrNanoHparams & hp = m.hparams;
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
    if (hp.n_vocab != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    // lm_run_setup hands this id to the decoding steps, and a negative one names no vocabulary
    // entry, so the load stops here instead of at the first run.
    if (hp.eos_id < 0) return log_load_error(kName, "GGUF tokenizer has no eos_token_id");
    return SORNAK_STATUS_OK;
}

FbankConfig frontend_config(const FunAsrNanoHparams & hp) {
    FbankConfig c = fbank_config(hp, hp.enc_d_input);
    c.apply_cmvn = hp.apply_cmvn;
    return c;
}

// Gathers the tensor handles and sizes that the shared decoder graphs read. It must follow
// pack_block_gate_up, which is given the same dec_layers that lm_blocks reads here.
void make_decoder_view(FunAsrNanoModel & m) {
    const FunAsrNanoHparams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    d.head = nullptr;  // tied
    d.blocks = lm_blocks(m.weights.dec_layers);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
}

// The order matters: the chat pieces are looked up in the vocabulary that load_head fills, and the
// geometry, the vocabulary check and the weight binding all read the hyper-parameters.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, FunAsrNanoModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(meta, "tokenizer.chat_template", kName, "", &m.chat_template);
    if (st == SORNAK_STATUS_OK) st = speech_llm::lookup_chat_pieces(m.vocab, kName, &m.chat);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, m.hparams.hidden_size, m.hparams.intermediate_size,
                                m.weights.dec_layers, &m.packed, kName);
    if (st != SORNAK_STATUS_OK) return st;
    make_decoder_view(m);
    return build_fbank_frontend(frontend_config(m.hparams), kName, &m.frontend);
}

}  // namespace

FunAsrNanoModel::FunAsrNanoModel() { descriptor = &arch_ops; }

void set_capabilities(FunAsrNanoModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.features = kFeatureRecogniser | SORNAK_FEATURE_ITN | SORNAK_FEATURE_VOCABULARY;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<FunAsrNanoModel>(ctx, params, out, load_model);
}

}  // namespace sornak::funasr_nano
