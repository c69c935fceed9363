// The cohere_asr load hook: capabilities, tokenizer, hyper-parameters, front end, weights on the
// chosen back ends and the weights derived from them.
#include <ggml-cpp.h>
#include <gguf.h>

#include <string>
#include <utility>
#include <vector>

#include "arch/cohere/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_steps.h"
#include "model/load_model_timed.h"
#include "model/mel_frontend_load.h"

namespace sornak::cohere {
namespace {

constexpr const char * kName = "cohere";
constexpr const char * kDefaultVariant = "cohere-asr";
constexpr uint16_t kFeatureRecogniser = 0x8;
constexpr int32_t kReservedGeneration = 512;

// Runs after `load_hparams` has validated the record, so in a load the early return is not taken.
// Were it taken, the budget would stay as it was and `generation_budget` would need its fallback
// for a frame duration of zero.
void set_context_budget(CohereModel & m) {
    const CohereHParams & hp = m.hparams;
    if (hp.dec_max_seq_len <= 0 || hp.enc_subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return;
    m.budget.filled = 1;
    m.budget.second_flag = 1;
    m.budget.decoder_context = hp.dec_max_seq_len;
    m.budget.reserved_positions = kPromptTokens;
    m.budget.min_generation_budget = kReservedGeneration;
    // One encoder frame covers factor x hop samples: 8 x 160 x 1000 / 16000 = 80 ms. The cast on
    // the first factor makes the whole product floating point.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.enc_subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    // One key and one value vector per decoder layer: a hidden size of 1024 with 8 layers gives 2
    // x 1024 x 8 = 16384 elements for each position.
    m.budget.kv_elements_per_position = 2 * static_cast<int64_t>(hp.dec_hidden) * hp.dec_n_layers;
}

// The tokenizer keeps its ids inside its pieces, and the embedding rows are checked against the
// piece count, so the end token always indexes the logits.
sornak_status take_tokenizer_ids(CohereModel & m) {
    CohereHParams & hp = m.hparams;
    hp.vocab_size = static_cast<int32_t>(m.vocab.tokens.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // Decoding stops by comparing tokens with this id. A negative id would match no token, and
    // every run would go on to its limit.
    if (hp.eos_id < 0) {
        log_message(kLogError, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

MelConfig mel_config(const CohereHParams & hp) {
    MelConfig c = mel_settings(hp);
    c.normalize = "per_feature";
    c.global_log_mel_max = 1.5f;
    return c;
}

// The order matters: the budget and the length limit need the hyper-parameters, and `vocab_size`
// must be set before `bind_weights` receives the record.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, CohereModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    m.caps.max_audio_ms = max_audio_ms(m.hparams);
    set_context_budget(m);
    if ((st = take_tokenizer_ids(m)) != SORNAK_STATUS_OK) return st;
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;

    // Opened without allocation, so `weight_ctx` receives tensor descriptions but no data. The
    // file handle is released on return, while the context stays with the model because the weight
    // handles point into it.
    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if ((st = bind_weights(m.weight_ctx, m.hparams, &m.weights)) != SORNAK_STATUS_OK) return st;
    st = place_weights(ctx, params, kName, file.get(), m);
    // The derived weights are computed from tensor contents, so these three steps have to follow
    // `place_weights`.
    if (st == SORNAK_STATUS_OK) st = fold_batch_norm(m);
    if (st == SORNAK_STATUS_OK) st = fuse_q_bias(m);
    if (st == SORNAK_STATUS_OK) st = promote_pointwise_weights(m);
    return st;
}

}  // namespace

CohereModel::CohereModel() { descriptor = &arch_ops; }

// Uses the constant and not the file's rate because it is called from `load_head`, before the
// hyper-parameters are read. `validate_frontend` later refuses a file with a different rate.
void set_capabilities(CohereModel & m) {
    m.caps.sample_rate = kSampleRate;
    m.caps.translate = false;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.features = kFeatureRecogniser;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<CohereModel>(ctx, params, out, load_model);
}

}  // namespace sornak::cohere
