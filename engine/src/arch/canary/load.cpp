// The canary load hook: capabilities, tokenizer, hyper-parameters, front end, weights on the
// chosen back ends, folded batch norms and promoted pointwise weights.
#include <ggml-cpp.h>
#include <gguf.h>

#include <memory>
#include <string>

#include "arch/canary/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "fastconformer/weights.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_steps.h"
#include "model/load_model_timed.h"
#include "model/mel_frontend_load.h"

namespace sornak::canary {
namespace {

constexpr const char * kName = "canary";
constexpr uint16_t kFeatureRecogniser = 0x8;

// The normalisation is overridden after mel_settings has run, so hp.normalize has no effect on the
// features that are computed.
MelConfig mel_config(const CanaryHParams & hp) {
    MelConfig c = mel_settings(hp);
    c.normalize = "per_feature";
    c.global_log_mel_max = 1.5f;
    return c;
}

// Without a positive max_position the budget stays as it was, with filled unset here.
void set_decoding_budget(CanaryModel & m) {
    const CanaryHParams & hp = m.hparams;
    if (hp.max_position <= 0) return;
    m.budget.filled = 1;
    m.budget.second_flag = 1;
    m.budget.decoder_context = hp.max_position;
    m.budget.reserved_positions = 0;
    m.budget.min_generation_budget = 512;
    // The guard keeps sample_rate from dividing by zero; if a factor is missing,
    // ms_per_encoder_frame keeps its earlier value.
    if (hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        // With subsampling 8, hop 160 and 16000 Hz a frame lasts 8 * 160 * 1000 / 16000 = 80 ms.
        // The cast comes first so that the product is not formed in 32 bits.
        m.budget.ms_per_encoder_frame =
            static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    }
    // One key and one value vector per decoder layer: 4 layers of width 1024 give 2 * 4 * 1024 =
    // 8192 elements.
    m.budget.kv_elements_per_position = 2 * static_cast<int64_t>(hp.dec_n_layers) * hp.dec_d_model;
}

// The end of text is the tokenizer's, else the file's special id.
sornak_status resolve_sequence_ids(CanaryModel & m) {
    CanaryHParams & hp = m.hparams;
    hp.bos_id = m.vocab.bos_id;
    // Id 0 is a valid token, hence the test against 0 and not for non-zero. The fallback was read
    // by load_hparams, which must have run before this.
    hp.eos_id = m.vocab.eos_id >= 0 ? m.vocab.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0) {
        log_message(kLogError,
                    "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate "
                    "GGUF");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// The order matters: the hyper-parameters drive every later step, the ids need tokenizer and
// hyper-parameters, and the batch norms and pointwise weights can be rewritten only once
// place_weights has run. A failed step returns at once and leaves the model partly filled.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, CanaryModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kName, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    const CanaryHParams & hp = m.hparams;

    // Mirrors encode_transcript_prefix: a prefix needs either the shared vocabulary or at least
    // one language sub-vocabulary to be encoded with.
    const bool prefix = hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
    if (prefix) m.features |= SORNAK_FEATURE_TRANSCRIPT_PREFIX;
    // Callers feed audio at the rate the front end is built for, which is the file's.
    m.caps.sample_rate = hp.sample_rate;
    m.caps.max_audio_ms = max_audio_ms(hp);
    set_decoding_budget(m);

    // An empty tokenizer passes this check; only a filled one must agree with the decoder's
    // vocabulary size.
    const int32_t n_tokens = static_cast<int32_t>(m.vocab.tokens.size());
    if (n_tokens > 0 && n_tokens != hp.vocab_size) {
        log_message(kLogError, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tokens,
                    hp.vocab_size);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if ((st = resolve_sequence_ids(m)) != SORNAK_STATUS_OK) return st;

    if ((st = build_mel_frontend(ctx, mel_config(hp), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;

    // The true is no_alloc: weight_ctx receives tensor descriptions without data, and
    // place_weights deals with the data afterwards.
    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) {
        log_message(kLogError, "canary: cannot read the tensor descriptions of %s", ctx.path.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if ((st = bind_weights(m.weight_ctx, hp, &m.weights)) != SORNAK_STATUS_OK) return st;
    st = place_weights(ctx, params, kName, file.get(), m);
    if (st != SORNAK_STATUS_OK) return st;

    std::vector<fastconformer::EncoderBlockWeights> & blocks = m.weights.encoder.blocks;
    st = fastconformer::fold_conv_batch_norm(blocks, hp.enc_d_model, m.backends.backends.back(), &m.bn);
    if (st != SORNAK_STATUS_OK) return st;
    // Taken before the promotion because the list also holds the F16 sources, which the eviction
    // below still needs.
    const std::vector<PromotionEntry> pointwise = fastconformer::pointwise_f16(blocks);
    st = promote_pointwise_conv_f32(&m.backends, pointwise, kName, &m.pw);
    // The F16 originals were read once for their F32 copies; they need not stay resident.
    if (st == SORNAK_STATUS_OK && m.pw.ctx)
        for (const auto & [slot, source] : pointwise) m.storage.evict(source);
    return st;
}

}  // namespace

CanaryModel::CanaryModel() { descriptor = &arch_ops; }

void set_capabilities(CanaryModel & m) {
    // A provisional rate; load_model replaces it with the file's once the hyper-parameters are
    // read.
    m.caps.sample_rate = 16000;
    m.caps.translate = true;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.features = kFeatureRecogniser | SORNAK_FEATURE_PNC;
}

// Multiplies everything before the one division, in 64 bits, so only the final result is rounded
// down. 5000 positions, subsampling 8, hop 160 and 16000 Hz give 6,400,000 samples, or 400,000 ms.
uint64_t max_audio_ms(const CanaryHParams & hp) {
    if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    return static_cast<uint64_t>(hp.pos_emb_max_len) * static_cast<uint64_t>(hp.subsampling_factor) *
           static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<CanaryModel>(ctx, params, out, load_model);
}

}  // namespace sornak::canary
