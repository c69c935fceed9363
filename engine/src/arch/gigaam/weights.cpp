/*
 * Checks the model's tensors against the shapes its hyperparameters imply, stores their handles,
 * and later copies the decoder head into host floats. One binder goes through the frontend, the
 * subsampling convolutions, the blocks and then the CTC or transducer head, and carries any
 * failure to the final status. The host copy reads through the handles that binding stored, so
 * binding must succeed and the tensor data must be loaded first. Both steps choose the head by the
 * same head_kind, which must not change between them.
 */
#include "arch/gigaam/weights.h"

#include <ggml-backend.h>

#include <cstdint>
#include <string>

#include "model/tensor_binder.h"

namespace sornak::gigaam {
namespace {

constexpr const char * kName = "gigaam";

// Shapes are in ggml order, with the fastest-varying dimension first, and the linear helper takes
// input width before output width. The prefix must already end in a dot. The first pointwise
// convolution produces 2d channels while the depthwise one works on d, so the channels are halved
// between them; with d = 768 the weight is {1, 768, 1536}.
void bind_block(TensorBinder & b, const std::string & p, const GigaamHparams & hp, GigaamBlockWeights * w) {
    const int64_t d = hp.d_model, f = hp.d_ff;
    b.norm(&w->norm_ff1_w, &w->norm_ff1_b, p + "norm_ff1", d);
    b.linear(&w->ff1_linear1_w, &w->ff1_linear1_b, p + "ff1.linear1", d, f);
    b.linear(&w->ff1_linear2_w, &w->ff1_linear2_b, p + "ff1.linear2", f, d);
    b.norm(&w->norm_conv_w, &w->norm_conv_b, p + "norm_conv", d);
    b.conv(&w->pointwise1_w, p + "conv.pointwise1.weight", {1, d, 2 * d});
    b.vector(&w->pointwise1_b, p + "conv.pointwise1.bias", {2 * d});
    b.conv(&w->depthwise_w, p + "conv.depthwise.weight", {hp.conv_kernel, 1, d});
    b.vector(&w->depthwise_b, p + "conv.depthwise.bias", {d});
    b.norm(&w->conv_ln_w, &w->conv_ln_b, p + "conv.ln", d);
    b.conv(&w->pointwise2_w, p + "conv.pointwise2.weight", {1, d, d});
    b.vector(&w->pointwise2_b, p + "conv.pointwise2.bias", {d});
    b.norm(&w->norm_attn_w, &w->norm_attn_b, p + "norm_attn", d);
    b.linear(&w->linear_q_w, &w->linear_q_b, p + "attn.linear_q", d, d);
    b.linear(&w->linear_k_w, &w->linear_k_b, p + "attn.linear_k", d, d);
    b.linear(&w->linear_v_w, &w->linear_v_b, p + "attn.linear_v", d, d);
    b.linear(&w->linear_out_w, &w->linear_out_b, p + "attn.linear_out", d, d);
    b.norm(&w->norm_ff2_w, &w->norm_ff2_b, p + "norm_ff2", d);
    b.linear(&w->ff2_linear1_w, &w->ff2_linear1_b, p + "ff2.linear1", d, f);
    b.linear(&w->ff2_linear2_w, &w->ff2_linear2_b, p + "ff2.linear2", f, d);
    b.norm(&w->norm_out_w, &w->norm_out_b, p + "norm_out", d);
}

// Only pred_hidden, joint_hidden and d_model tie the three parts together: the joint projects
// encoder and prediction outputs to the same width j before its output layer.
void bind_transducer(TensorBinder & b, const GigaamHparams & hp, GigaamWeights * w) {
    const int64_t h = hp.pred_hidden, j = hp.joint_hidden;
    b.matrix(&w->pred_embed, "pred.embed.weight", {h, hp.pred_vocab});
    // Grown one layer at a time, so a layer count the file does not back fails at its first
    // missing tensor rather than on an allocation.
    w->lstm.clear();
    for (int32_t i = 0; i < hp.pred_n_layers && b.ok(); ++i) {
        // The reference is valid only until the next emplace_back may move the vector, so it is
        // not kept beyond this pass.
        GigaamLstmWeights & l = w->lstm.emplace_back();
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // Each matrix holds the weights of four gates side by side, hence 4h; with h = 320 it has
        // 1280 rows of 320 values.
        b.matrix(&l.wx, p + "Wx", {h, 4 * h});
        b.matrix(&l.wh, p + "Wh", {h, 4 * h});
        b.vector(&l.bias, p + "bias", {4 * h});
    }
    b.linear(&w->joint_enc_w, &w->joint_enc_b, "joint.enc", hp.d_model, j);
    b.linear(&w->joint_pred_w, &w->joint_pred_b, "joint.pred", h, j);
    b.linear(&w->joint_out_w, &w->joint_out_b, "joint.out", j, hp.joint_n_classes);
}

}  // namespace

// Results are not checked tensor by tensor: the binder remembers a failure, the loops stop on it
// and the last line turns it into the status. After a failure the record may be partly filled and
// must not be used.
sornak_status bind_weights(ggml_context * ctx, const GigaamHparams & hp, GigaamWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t d = hp.d_model, k = hp.subs_kernel_size;
    // A real transform of n_fft points has n_fft / 2 + 1 bins, so n_fft = 320 gives 161 filter
    // weights per mel band.
    b.vector(&w->mel_filterbank, "frontend.mel_filterbank", {hp.n_fft / 2 + 1, hp.num_mels});
    b.vector(&w->window, "frontend.window", {hp.win_length});
    b.conv(&w->pre_conv0_w, "enc.pre_encode.conv.0.weight", {k, hp.feat_in, d});
    b.vector(&w->pre_conv0_b, "enc.pre_encode.conv.0.bias", {d});
    b.conv(&w->pre_conv2_w, "enc.pre_encode.conv.2.weight", {k, d, d});
    b.vector(&w->pre_conv2_b, "enc.pre_encode.conv.2.bias", {d});
    // Clearing first lets a repeated call replace the blocks instead of appending to them. The
    // list then grows one block per pass, so an oversized n_layers ends at the first missing
    // tensor.
    w->blocks.clear();
    for (int32_t i = 0; i < hp.n_layers && b.ok(); ++i)
        bind_block(b, "enc.blocks." + std::to_string(i) + ".", hp, &w->blocks.emplace_back());
    // Only the chosen head is looked up, so the handles of the other keep the values they had.
    if (hp.head_kind == kHeadCtc) {
        b.conv(&w->ctc_w, "head.ctc.weight", {1, d, hp.head_n_classes});
        b.vector(&w->ctc_b, "head.ctc.bias", {hp.head_n_classes});
    } else {
        bind_transducer(b, hp, w);
    }
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Reads through the backend call rather than the data pointer, because the tensor may live in
// device memory.
void tensor_to_floats(const ggml_tensor * t, std::vector<float> * out) {
    out->clear();
    if (!t) return;
    const int64_t n = ggml_nelements(t);
    out->assign(static_cast<size_t>(n), 0.0f);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out->data(), 0, ggml_nbytes(t));
        return;
    }
    // Other types are fetched as raw bytes and then converted in one call over all n elements:
    // 1000 F16 values arrive as 2000 bytes and leave as 1000 floats. The type must have a to_float
    // conversion in ggml, which integer types lack.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    ggml_get_type_traits(t->type)->to_float(raw.data(), out->data(), n);
}

sornak_status prepare_host_decoder(const GigaamWeights & w, const GigaamHparams & hp, GigaamHostDecoder * out) {
    if (hp.head_kind == kHeadCtc) {
        tensor_to_floats(w.ctc_w, &out->ctc_w);
        tensor_to_floats(w.ctc_b, &out->ctc_b);
        return SORNAK_STATUS_OK;
    }
    tensor_to_floats(w.pred_embed, &out->embed);
    // Sized by the layers that were bound, not by the hyperparameter, so every index has handles
    // behind it.
    out->lstm.resize(w.lstm.size());
    for (size_t i = 0; i < w.lstm.size(); ++i) {
        tensor_to_floats(w.lstm[i].wx, &out->lstm[i].wx);
        tensor_to_floats(w.lstm[i].wh, &out->lstm[i].wh);
        tensor_to_floats(w.lstm[i].bias, &out->lstm[i].bias);
    }
    tensor_to_floats(w.joint_enc_w, &out->joint_enc_w);
    tensor_to_floats(w.joint_enc_b, &out->joint_enc_b);
    tensor_to_floats(w.joint_pred_w, &out->joint_pred_w);
    tensor_to_floats(w.joint_pred_b, &out->joint_pred_b);
    tensor_to_floats(w.joint_out_w, &out->joint_out_w);
    tensor_to_floats(w.joint_out_b, &out->joint_out_b);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::gigaam
