// The moss load hook: capabilities, tokenizer, hyper-parameters, the vocabulary feature, the
// context geometry, front end, weights on the chosen back ends, packed gate/up matrices.
#include <gguf.h>

#include <stdexcept>

#include "arch/moss/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::moss {
namespace {

constexpr const char * kName = "moss";
constexpr const char * kDefaultVariant = "moss-transcribe-diarize";
constexpr uint16_t kFeatureRecogniser = 0x8;
constexpr int32_t kReservedGenerationTokens = 256;

void set_context_geometry(MossModel & m) {
    const HParams & hp = m.hparams;
    // The sample rate is a divisor below. On a value under 1 the budget is left untouched and is
    // not marked as filled.
    if (hp.max_position_embeddings < 1 || hp.hop_length < 1 || hp.sample_rate < 1) return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    // Counts only the tokens that are the same for each prompt. Placeholders and time-marker
    // digits grow with the audio, so they are not included.
    m.budget.reserved_positions = static_cast<int32_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
    m.budget.min_generation_budget = kReservedGenerationTokens;
    // The frame meant here is one after merging, that is, one audio token. A hop of 160, a merge
    // of 4 and 16000 Hz give 160 × 2 × 4 × 1000 / 16000 = 80 ms.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.hop_length) * 2.0 * hp.audio_merge_size * 1000.0 / hp.sample_rate;
    // The final 2 counts a key and a value element. With 4 heads of 64 over 24 layers, one
    // position takes 4 × 64 × 24 × 2 = 12,288 elements.
    m.budget.kv_elements_per_position = int64_t{hp.n_kv_heads} * hp.head_dim * hp.dec_n_layers * 2;
}

// The tokenizer must agree with the decoder on every id a run feeds or reads.
sornak_status check_vocabulary(MossModel & m) {
    // Both values are copied before the checks because later code reads them from the
    // hyper-parameters: lm_run_setup, for one, takes its end token from eos_id.
    HParams & hp = m.hparams;
    hp.eos_id = m.vocab.eos_id;
    hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
    if (hp.n_vocab != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    if (hp.eos_id < 0) return log_load_error(kName, "GGUF tokenizer has no eos_token_id");
    // Every prompt holds these ids; their embedding rows are looked up.
    return check_prompt_ids(hp, hp.vocab_size);
}

MelConfig mel_config(const HParams & hp) {
    MelConfig c = mel_settings(hp);
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

void make_decoder_view(MossModel & m) {
    const HParams & hp = m.hparams;
    LmDecoder & d = m.decoder;
    d.token_embd = m.weights.token_embd;
    d.output_norm = m.weights.output_norm;
    // Null is the only case here, since validate refuses a decoder with an untied output matrix.
    d.head = nullptr;  // tied
    d.blocks = lm_blocks(m.weights.dec_blocks);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, MossModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(meta, "tokenizer.chat_template", kName, "", &m.chat_template);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // Needs the tokenizer from load_head and the prompt arrays from load_hparams, so it cannot
    // move above either. The bit is cleared explicitly on the other branch, so the outcome does
    // not depend on what the feature word held before.
    if (instruction_matches_suffix(m))
        m.features |= SORNAK_FEATURE_VOCABULARY;
    else
        m.features &= static_cast<uint16_t>(~SORNAK_FEATURE_VOCABULARY);
    // Runs before any weights are loaded, so a tokenizer that does not fit the decoder fails
    // early.
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    set_context_geometry(m);
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, m.hparams.hidden_size, m.hparams.intermediate_size,
                                m.weights.dec_blocks, &m.packed, kName);
    // Comes last because the view is built from the decoder blocks that the packing step has just
    // worked on.
    if (st == SORNAK_STATUS_OK) make_decoder_view(m);
    return st;
}

}  // namespace

MossModel::MossModel() { descriptor = &arch_ops; }

void set_capabilities(MossModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    m.caps.translate = false;
    // Assigns instead of adding, so bits set earlier are dropped. The vocabulary bit is missing on
    // purpose: load_model settles it once the prompt tokens are known.
    m.features = kFeatureRecogniser | SORNAK_FEATURE_DIARIZATION;
}

bool instruction_matches_suffix(const MossModel & m) {
    const HParams & hp = m.hparams;
    // An empty instruction also covers a missing head or tail array, because
    // read_instruction_frame clears all three together.
    if (hp.prompt_instruction.empty() || !m.vocab.can_encode()) return false;
    std::vector<int32_t> encoded;
    try {
        if (m.vocab.encode(hp.prompt_instruction, &encoded) != SORNAK_STATUS_OK) return false;
    } catch (const std::invalid_argument &) {  // not UTF-8: cannot match
        return false;
    }
    // Uses the same order as build_vocabulary_suffix: head, encoded text, tail. The match must be
    // exact: head 1 2, text 7 8 and tail 3 need a suffix of 1 2 7 8 3.
    std::vector<int32_t> framed = hp.instruction_head;
    framed.insert(framed.end(), encoded.begin(), encoded.end());
    framed.insert(framed.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return framed == hp.prompt_suffix;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<MossModel>(ctx, params, out, load_model);
}

}  // namespace sornak::moss
