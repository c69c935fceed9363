/*
 * Resolves a sensevoice model's tensors by name into typed handles, with the expected shapes
 * worked out from the hyper-parameters. One binder goes through the tensors in sequence, and its
 * state at the end becomes the status returned.
 */
#include "arch/sensevoice/weights.h"

#include "core/log.h"
#include "model/sanm_layer_binding.h"
#include "model/tensor_binder.h"

namespace sornak::sensevoice {
namespace {

constexpr const char * kName = "sensevoice";

}  // namespace

sornak_status bind_encoder_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                 int64_t d_ff, int64_t kernel, SanmLayerWeights * out) {
    return bind_sanm_layer(ctx, kName, prefix, in, d_model, d_ff, kernel, out);
}

sornak_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHparams & hp, SenseVoiceWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The vocabulary size is one side of the CTC head's shape, so the tokenizer has to have set it
    // before the head can be checked.
    if (hp.vocab_size <= 0) {
        log_message(kLogError, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                    hp.vocab_size);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t di = hp.enc_d_input, m = hp.enc_d_model;
    TensorBinder b(ctx, kName);
    b.vector(&w->cmvn_shift, "frontend.cmvn.shift", {di});
    b.vector(&w->cmvn_scale, "frontend.cmvn.scale", {di});
    b.vector(&w->prefix_table, "enc.embed.weight", {di, kPrefixTableRows});
    bind_sanm_encoder(b, di, m, hp.enc_d_ff, hp.enc_kernel_size, hp.enc_n_blocks, hp.enc_tp_blocks, &w->encoder);
    b.linear(&w->ctc_w, &w->ctc_b, "ctc.head", m, hp.vocab_size);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::sensevoice
