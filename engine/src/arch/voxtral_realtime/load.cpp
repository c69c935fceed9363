// The voxtral_realtime load hook: capabilities, tokenizer and prompt ids, hyper-parameters, front
// end, weights on the chosen back ends, packed gate/up matrices.
#include "arch/voxtral_realtime/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::voxtral_realtime {
namespace {

constexpr const char * kName = "voxtral_realtime";
constexpr const char * kDefaultVariant = "voxtral-mini-4b-realtime-2602";
constexpr uint16_t kFeatureRecogniser = 0x8;

// Every id a run feeds reaches the embedding lookup, so each must lie inside the vocabulary.
sornak_status check_ids(const Model & m) {
    const Hparams & hp = m.hparams;
    // The first count comes from the tokenizer's token list, the second from the hyper-parameters.
    // Decoding sizes its logits by vocab_size and hands the ids back to the tokenizer, so the two
    // must agree.
    if (hp.n_vocab != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    if (hp.bos_id < 0 || hp.eos_id < 0) return log_load_error(kName, "tokenizer missing bos/eos id");
    if (hp.streaming_pad_id < 0) return log_load_error(kName, "invalid streaming_pad token id");
    const std::pair<const char *, int32_t> ids[] = {{"bos", hp.bos_id},
                                                    {"eos", hp.eos_id},
                                                    {"streaming_pad", hp.streaming_pad_id},
                                                    {"draft filler", kDraftFiller},
                                                    {"dump filler", kDumpFiller}};
    // Only the upper bound is tested here: the three configured ids were refused above when
    // negative, and the two fillers are positive constants. An id equal to vocab_size is already
    // one past the last token.
    for (const auto & [what, id] : ids)
        if (id >= hp.vocab_size)
            return log_load_error(kName, "%s token id %d is outside the vocabulary (%d tokens)", what, id,
                                  hp.vocab_size);
    return SORNAK_STATUS_OK;
}

MelConfig mel_config(const Hparams & hp) {
    MelConfig c = mel_settings(hp);
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = hp.global_log_mel_max;
    return c;
}

// Each step reads what an earlier one stored in the model, so the order is fixed, and the first
// failing status ends the load.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, Model & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.tokenizer_);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    m.caps.max_audio_ms = 0;
    Hparams & hp = m.hparams;
    // These three fields describe the tokenizer but live in the hyper-parameters. They must be
    // filled after both have been loaded and before check_ids compares them.
    hp.n_vocab = static_cast<int32_t>(m.tokenizer_.tokens.size());
    hp.bos_id = m.tokenizer_.bos_id;
    hp.eos_id = m.tokenizer_.eos_id;
    if ((st = check_ids(m)) != SORNAK_STATUS_OK) return st;
    // The runs take their special ids from prompt_ids, so these are copied only once the check has
    // passed.
    m.prompt_ids.bos_id = hp.bos_id;
    m.prompt_ids.streaming_pad_id = hp.streaming_pad_id;
    m.prompt_ids.eos_id = hp.eos_id;
    if ((st = build_mel_frontend(ctx, mel_config(hp), kName, &m.mel)) != SORNAK_STATUS_OK) return st;
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, hp, &m.weights); });
    // Packing reads the decoder layers that bind_weights has just filled in, so it is skipped when
    // loading the weights failed.
    if (st == SORNAK_STATUS_OK)
        st = pack_block_gate_up(m.backends.primary, hp.hidden_size, hp.intermediate_size, m.weights.dec_layers,
                                &m.packed, kName);
    return st;
}

}  // namespace

// init_context compares this pointer with &arch_ops to refuse a model of another architecture.
Model::Model() { descriptor = &arch_ops; }

void set_capabilities(Model & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.streaming = true;
    m.caps.realtime = true;
    // OR-ed in, so feature bits that are already set stay set.
    m.features |= kFeatureRecogniser;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<Model>(ctx, params, out, load_model);
}

}  // namespace sornak::voxtral_realtime
