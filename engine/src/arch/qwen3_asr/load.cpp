// The qwen3_asr load hook: capabilities, tokenizer and chat pieces, hyper-parameters, the context
// geometry, front end, weights on the chosen back ends, packed gate/up matrices.
#include <gguf.h>

#include <utility>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";
constexpr const char * kDefaultVariant = "qwen3-asr";
constexpr uint16_t kFeatureRecogniser = 0x8;
// The geometry a run reads: the prompt's fixed tokens and the output positions it keeps.
constexpr int32_t kFixedPromptTokens = 48;
constexpr int32_t kReservedGenerationTokens = 256;
// Three stride-2 convolutions shrink the time axis by 2 × 2 × 2. This is the nominal rate:
// conv_out_len rounds up at each stage, so a chunk of 100 frames gives 13 tokens, not 12.5.
constexpr int32_t kMelFramesPerAudioToken = 8;

// Derives the longest accepted audio and the budget numbers from the hyper-parameters, so
// load_hparams must have succeeded first.
void set_context_geometry(QwenAsrModel & m) {
    const Hparams & hp = m.hparams;
    const int64_t positions = hp.max_position_embeddings, hop = hp.hop_length, rate = hp.sample_rate;
    const int64_t reserve = kFixedPromptTokens + kReservedGenerationTokens;
    // Tokens left after the reserve, times 8 frames of hop samples, times 1000 ms, over the rate;
    // 8000 merges the two factors. With hop 160, rate 16000 and 1304 positions, 1304 - 304 = 1000
    // tokens remain, which is 80000 ms. A context of 304 positions or fewer gives 0.
    m.caps.max_audio_ms =
        positions > reserve && hop >= 1 && rate >= 1
            ? static_cast<int64_t>(static_cast<uint64_t>(hop) * static_cast<uint64_t>(positions - reserve) * 8000u /
                                   static_cast<uint64_t>(rate))
            : 0;
    // Without a usable hop, rate or context the budget is left untouched and filled is not set.
    // The return also keeps a zero rate out of the division below.
    if (hop < 1 || rate < 1 || positions < 1) return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    m.budget.reserved_positions = kFixedPromptTokens;
    m.budget.min_generation_budget = kReservedGenerationTokens;
    // With hop 160 and rate 16000 this is 160 × 8 × 1000 / 16000 = 80 ms per audio token.
    m.budget.ms_per_encoder_frame = static_cast<double>(hop) * kMelFramesPerAudioToken * 1000.0 / rate;
    // The factor 2 counts a key and a value. For 8 heads of 128 over 28 layers that is 8 × 128 ×
    // 28 × 2 = 57344 elements per position.
    m.budget.kv_elements_per_position = int64_t{hp.n_kv_heads} * hp.head_dim * hp.dec_n_layers * 2;
}

// The tokenizer must agree with the decoder on every id a run feeds or reads.
sornak_status check_vocabulary(QwenAsrModel & m) {
    Hparams & hp = m.hparams;
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
    // The logits have vocab_size entries and the winning index is decoded with the tokenizer, so
    // both must count the same tokens.
    if (hp.n_vocab != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    // Generation is given this id as its end token. A missing bos_id is let through, since the
    // chat prompt begins with im_start and uses no bos.
    if (hp.eos_id < 0) return log_load_error(kName, "GGUF tokenizer has no eos_token_id");
    // Every prompt holds these ids; their embedding rows are looked up.
    const std::pair<const char *, int32_t> ids[] = {{"audio_token_id", hp.audio_token_id},
                                                    {"audio_start_token_id", hp.audio_start_token_id},
                                                    {"audio_end_token_id", hp.audio_end_token_id}};
    for (const auto & [key, id] : ids)
        if (id < 0 || id >= hp.vocab_size)
            return log_load_error(kName, "stt.qwen3_asr.%s (%d) is outside the vocabulary (%d tokens)", key, id,
                                  hp.vocab_size);
    return SORNAK_STATUS_OK;
}

MelConfig mel_config(const Hparams & hp) {
    MelConfig c = mel_settings(hp);
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// Needs the decoder blocks bound by load_weights, and must run before make_decoder_view takes its
// view of those blocks.
sornak_status pack_decoder(QwenAsrModel & m) {
    const Hparams & hp = m.hparams;
    return pack_block_gate_up(m.backends.primary, hp.hidden_size, hp.intermediate_size, m.weights.dec_blocks, &m.packed,
                              kName);
}

// The view refers to tensors that the model holds, so it must be made again if the weights or
// their packing ever change. A null head tells the decoder graphs to use the token embedding as
// output matrix.
void make_decoder_view(QwenAsrModel & m) {
    const Hparams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    d.head = nullptr;  // tied
    d.blocks = lm_blocks(m.weights.dec_blocks);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
}

// The order follows the dependencies: the tokenizer comes first because the chat pieces and the
// vocabulary check read it, then the hyper-parameters, which all later steps use.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, QwenAsrModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(meta, "tokenizer.chat_template", kName, "", &m.chat_template);
    if (st == SORNAK_STATUS_OK) st = speech_llm::lookup_chat_pieces(m.vocab, kName, &m.chat);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    // Checked before the front end and the weights, so a mismatched file fails before the costly
    // part of the load.
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    // The callback binds tensors by the geometry in hparams, which must therefore be complete and
    // validated by now.
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    if (st == SORNAK_STATUS_OK) st = pack_decoder(m);
    if (st == SORNAK_STATUS_OK) make_decoder_view(m);
    return st;
}

}  // namespace

QwenAsrModel::QwenAsrModel() { descriptor = &arch_ops; }

// load_model passes this to load_head before any hyper-parameter is read, so the values here must
// be constants. The audio limit, which depends on the file, is set later by set_context_geometry.
void set_capabilities(QwenAsrModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.features = kFeatureRecogniser | SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_CONTEXT_PROMPT;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<QwenAsrModel>(ctx, params, out, load_model);
}

}  // namespace sornak::qwen3_asr
