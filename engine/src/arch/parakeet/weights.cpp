// The parakeet file's head tensors beside the FastConformer encoder's: the CTC or transducer head,
// the language prompt, the speaker kernels and the VAD head.
#include "arch/parakeet/weights.h"

#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::parakeet {
namespace {

constexpr const char * kName = "parakeet";

using Binder = TensorBinder;

// The class count is read from the tensor itself, so the tensor is looked up directly before the
// binder checks it. A weight of shape {1, 512, 1025} sets ctc_classes to 1025, and the bias must
// then have 1025 entries too.
sornak_status bind_ctc(ggml_context * ctx, Binder & b, fastconformer::EncoderHparams * hp,
                       fastconformer::EncoderWeights & w) {
    const ggml_tensor * t = ggml_get_tensor(ctx, "head.ctc.weight");
    if (!t) {
        log_message(kLogError, "parakeet: missing tensor \"head.ctc.weight\"");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n = t->ne[2];
    // The count includes one class beyond the vocabulary, so 1 would mean an empty vocabulary.
    if (n <= 1) {
        log_message(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    hp->ctc_classes = static_cast<int32_t>(n);
    b.matrix(&w.ctc_w, "head.ctc.weight", {1, hp->d_model, n});
    b.vector(&w.ctc_b, "head.ctc.bias", {n});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Returns nothing: failures are kept in the binder, and bind_weights reads them through ok() at
// the end.
void bind_transducer(Binder & b, const fastconformer::EncoderHparams & hp, fastconformer::EncoderWeights & w) {
    const int64_t D = hp.d_model, P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden;
    b.matrix(&w.pred_embed, "pred.embed.weight", {P, V});
    // Sized before the loop, because the binder is handed the addresses of these elements.
    w.pred_lstm.assign(static_cast<size_t>(hp.predictor_layers), {});
    for (int i = 0; i < hp.predictor_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // Each matrix packs the four LSTM gates together, hence 4 * P: with P = 640 the shape is
        // {640, 2560}.
        b.matrix(&w.pred_lstm[i].wx, p + "Wx", {P, 4 * P});
        b.matrix(&w.pred_lstm[i].wh, p + "Wh", {P, 4 * P});
        b.vector(&w.pred_lstm[i].bias, p + "bias", {4 * P});
    }
    b.matrix(&w.joint_enc_w, "joint.enc.weight", {D, J});
    b.vector(&w.joint_enc_b, "joint.enc.bias", {J});
    b.matrix(&w.joint_pred_w, "joint.pred.weight", {P, J});
    b.vector(&w.joint_pred_b, "joint.pred.bias", {J});
    // The extra outputs widen the last layer beyond the vocabulary: V = 1025 with 5 extra gives
    // 1030.
    b.matrix(&w.joint_out_w, "joint.out.weight", {J, V + hp.joint_extra_outputs});
    b.vector(&w.joint_out_b, "joint.out.bias", {V + hp.joint_extra_outputs});
}

// Each flag in the hyper-parameters decides whether its tensors are required; for a flag that is
// off, nothing is looked up and the fields stay as they were.
void bind_optional_heads(Binder & b, const fastconformer::EncoderHparams & hp, fastconformer::EncoderWeights & w) {
    const int64_t D = hp.d_model;
    if (hp.has_prompt) {
        // The input is as wide as a frame plus one slot per prompt, 1024 + 128 = 1152 for example,
        // and the second layer returns to D so the head sees its usual width.
        b.matrix(&w.prompt_w0, "prompt.mlp.0.weight", {D + hp.num_prompts, hp.prompt_hidden});
        b.vector(&w.prompt_b0, "prompt.mlp.0.bias", {hp.prompt_hidden});
        b.matrix(&w.prompt_w2, "prompt.mlp.2.weight", {hp.prompt_hidden, D});
        b.vector(&w.prompt_b2, "prompt.mlp.2.bias", {D});
    }
    if (hp.has_spk_kernel) {
        w.spk_kernels.assign(hp.spk_kernel_layers.size(), {});
        for (size_t i = 0; i < hp.spk_kernel_layers.size(); ++i) {
            fastconformer::SpeakerKernel & k = w.spk_kernels[i];
            k.layer = hp.spk_kernel_layers[i];
            // Tensor names carry the encoder layer and not the position in the list: for layers
            // {0, 5} the second kernel is read from "enc.spk_kernel.5.".
            const std::string p = "enc.spk_kernel." + std::to_string(k.layer) + ".";
            b.matrix(&k.w0, p + "0.weight", {D, D});
            b.vector(&k.b0, p + "0.bias", {D});
            b.matrix(&k.w3, p + "3.weight", {D, D});
            b.vector(&k.b3, p + "3.bias", {D});
            k.add_bg = hp.add_bg_spk_kernel;
            // Without background kernels the bg fields keep the empty values given by assign
            // above.
            if (!k.add_bg) continue;
            const std::string bg = "enc.bg_spk_kernel." + std::to_string(k.layer) + ".";
            b.matrix(&k.bg_w0, bg + "0.weight", {D, D});
            b.vector(&k.bg_b0, bg + "0.bias", {D});
            b.matrix(&k.bg_w3, bg + "3.weight", {D, D});
            b.vector(&k.bg_b3, bg + "3.bias", {D});
        }
    }
    if (hp.has_vad) {
        const int64_t h = hp.vad_hidden;
        // Kernels are (width, in, out). The two of width 1 are pointwise, and the VAD graph
        // reshapes them to plain matrices.
        b.conv(&w.vad_proj_w, "vad.proj.weight", {1, D, h});
        b.conv(&w.vad_ctx_w, "vad.ctx.weight", {hp.vad_context_kernel, h, h});
        b.conv(&w.vad_out_w, "vad.out.weight", {1, h, 1});
        b.vector(&w.vad_proj_b, "vad.proj.bias", {h});
        b.vector(&w.vad_ctx_b, "vad.ctx.bias", {h});
        b.vector(&w.vad_out_b, "vad.out.bias", {1});
    }
}

}  // namespace

sornak_status bind_weights(ggml_context * weights, fastconformer::EncoderHparams * hp,
                           fastconformer::EncoderWeights * out) {
    if (!weights || !hp || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    Binder b(weights, kName);
    fastconformer::bind_encoder(b, *hp, out);
    // Checked before the heads, so a broken encoder is reported without looking at them.
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (hp->head_kind == fastconformer::kHeadCtc) {
        const sornak_status st = bind_ctc(weights, b, hp, *out);
        if (st != SORNAK_STATUS_OK) return st;
    } else {
        // Every head kind other than CTC takes this path; TDT and RNN-T share one tensor layout,
        // and joint_extra_outputs carries the difference in width.
        bind_transducer(b, *hp, *out);
    }
    bind_optional_heads(b, *hp, *out);
    // This one check covers the transducer and all optional heads bound since the last return.
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::parakeet
