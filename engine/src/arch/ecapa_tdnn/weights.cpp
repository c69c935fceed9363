/*
 * Finds the model's tensors by name and stores their pointers in the weight records, stating for
 * each the shape that the hyper-parameters imply. One TensorBinder serves a whole bind: single
 * calls are not checked, and its ok() at the end decides the status. The records should therefore
 * be used only after an OK status.
 */
#include "arch/ecapa_tdnn/weights.h"

#include "model/tensor_binder.h"

namespace sornak::ecapa_tdnn {
namespace {

// The bias under `bias_prefix`, the folded batch norm under `prefix`.
void bind_bias_and_norm(TensorBinder & b, const std::string & bias_prefix, const std::string & prefix, int64_t width,
                        Tdnn * r) {
    // The two prefixes differ for convolutions, where the bias sits beside the weight but the norm
    // one level up: "blk.1.res2.0.conv.bias" goes with "blk.1.res2.0.bn.scale". Linear layers pass
    // the same prefix twice.
    b.vector(&r->bias, bias_prefix + ".bias", {width});
    b.vector(&r->bn_scale, prefix + ".bn.scale", {width});
    b.vector(&r->bn_shift, prefix + ".bn.shift", {width});
}

void bind_linear_into(TensorBinder & b, const std::string & prefix, int64_t in, int64_t out, Tdnn * r) {
    b.matrix(&r->weight, prefix + ".weight", {in, out});
    bind_bias_and_norm(b, prefix, prefix, out, r);
}

void bind_block(TensorBinder & b, const Hparams & hp, int i, BlockWeights * w) {
    // Entry 0 of kernel_sizes belongs to the first convolution, so block i, counted from 1, takes
    // entry i without a shift.
    const int64_t H = hp.block_channels(), D = hp.branch_channels(), S = hp.se_channels, K = hp.kernel_sizes[i];
    const std::string prefix = "blk." + std::to_string(i);
    bind_linear_into(b, prefix + ".tdnn1", H, H, &w->tdnn1);
    for (int j = 0; j < kBranches; ++j) {
        const std::string branch = prefix + ".res2." + std::to_string(j);
        b.conv(&w->branches[j].weight, branch + ".conv.weight", {D, D, K});
        bind_bias_and_norm(b, branch + ".conv", branch, D, &w->branches[j]);
    }
    bind_linear_into(b, prefix + ".tdnn2", H, H, &w->tdnn2);
    // The pair narrows H to S and widens back to H, ending with one value per block channel.
    b.matrix(&w->se_c1_w, prefix + ".se.c1.weight", {H, S});
    b.vector(&w->se_c1_b, prefix + ".se.c1.bias", {S});
    b.matrix(&w->se_c2_w, prefix + ".se.c2.weight", {S, H});
    b.vector(&w->se_c2_b, prefix + ".se.c2.bias", {H});
}

}  // namespace

sornak_status bind_linear(ggml_context * weights, const std::string & prefix, int64_t in, int64_t out, Tdnn * record) {
    TensorBinder b(weights, kName);
    bind_linear_into(b, prefix, in, out, record);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

sornak_status bind_weights(ggml_context * weights, const Hparams & hp, Weights * w) {
    if (!weights || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t N = hp.num_mels, H = hp.block_channels(), M = hp.mfa_channels(), A = hp.attention_channels,
                  E = hp.embedding_dim, G = hp.classifier_hidden, L = hp.n_labels;
    TensorBinder b(weights, kName);
    b.vector(&w->mel_filterbank, "frontend.mel_filterbank", {hp.n_fft / 2 + 1, N});
    b.conv(&w->stage0.weight, "blk.0.conv.weight", {N, H, hp.kernel_sizes[0]});
    bind_bias_and_norm(b, "blk.0.conv", "blk.0", H, &w->stage0);
    // Names count blocks from 1 because "blk.0" is the first convolution, while the array counts
    // from 0: "blk.1" lands in blocks[0].
    for (int i = 1; i <= kBlocks; ++i) bind_block(b, hp, i, &w->blocks[i - 1]);
    // Three matrices come with a single bias and norm, so they are parts of one layer. The
    // asp.tdnn matrices below follow the same pattern.
    b.matrix(&w->mfa_w1, "mfa.w1.weight", {H, M});
    b.matrix(&w->mfa_w2, "mfa.w2.weight", {H, M});
    b.matrix(&w->mfa_w3, "mfa.w3.weight", {H, M});
    b.vector(&w->mfa_bias, "mfa.bias", {M});
    b.vector(&w->mfa_bn_scale, "mfa.bn.scale", {M});
    b.vector(&w->mfa_bn_shift, "mfa.bn.shift", {M});
    b.matrix(&w->asp_x_w, "asp.tdnn.x.weight", {M, A});
    b.matrix(&w->asp_mean_w, "asp.tdnn.mean.weight", {M, A});
    b.matrix(&w->asp_std_w, "asp.tdnn.std.weight", {M, A});
    b.vector(&w->asp_bias, "asp.tdnn.bias", {A});
    b.vector(&w->asp_bn_scale, "asp.tdnn.bn.scale", {A});
    b.vector(&w->asp_bn_shift, "asp.tdnn.bn.shift", {A});
    b.linear(&w->attn_w, &w->attn_b, "asp.attn", A, M);
    // From here each layer's output width is the next one's input: 2M to E, E to G, G to L.
    b.linear(&w->fc_w, &w->fc_b, "fc", 2 * M, E);
    b.linear(&w->cls_l1_w, &w->cls_l1_b, "cls.l1", E, G);
    b.linear(&w->cls_out_w, &w->cls_out_b, "cls.out", G, L);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::ecapa_tdnn
