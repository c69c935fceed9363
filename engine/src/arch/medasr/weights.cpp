/*
 * Ties the tensors of a medasr file to the model's handles, with shapes worked out from the
 * hyper-parameters, and then turns the raw batch norms into plain per-channel scale and shift
 * lists. The two steps run in a fixed order: bind_weights yields handles only, the tensor data
 * must then reach its buffers, and fuse_batch_norm reads that data. The catalogue links them, with
 * one record per layer at the same index as the layer itself. Folding empties it, so a second fold
 * needs a fresh binding.
 */
#include "arch/medasr/weights.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::medasr {
namespace {

constexpr const char * kName = "medasr";

// Shapes are in ggml order, fastest dimension first, so {d, f} maps d inputs to f outputs. The
// four batch-norm tensors go to the catalogue record instead of the layer, as they are needed only
// until the folding.
void bind_layer(TensorBinder & bind, int l, const MedAsrHparams & hp, EncoderLayer & w, BatchNormTensors & bn) {
    const int64_t d = hp.hidden, f = hp.intermediate, k = hp.conv_kernel;
    // Layer 3 with "attn_q.weight" gives "enc.blocks.3.attn_q.weight".
    const auto name = [l](const char * suffix) {
        char buffer[128];
        snprintf(buffer, sizeof buffer, "enc.blocks.%d.%s", l, suffix);
        return std::string(buffer);
    };
    bind.vector(&w.norm_ff1, name("norm_ff1.weight"), {d});
    bind.matrix(&w.ff1_up, name("ff1_up.weight"), {d, f});
    bind.matrix(&w.ff1_down, name("ff1_down.weight"), {f, d});
    bind.vector(&w.norm_attn, name("norm_attn.weight"), {d});
    bind.matrix(&w.attn_q, name("attn_q.weight"), {d, d});
    bind.matrix(&w.attn_k, name("attn_k.weight"), {d, d});
    bind.matrix(&w.attn_v, name("attn_v.weight"), {d, d});
    bind.matrix(&w.attn_o, name("attn_o.weight"), {d, d});
    bind.vector(&w.norm_conv, name("norm_conv.weight"), {d});
    // This convolution yields 2 * d channels while the depthwise one after it has d filters, so
    // the graph must halve the channels in between.
    bind.conv(&w.conv_pointwise1, name("conv_pointwise1.weight"), {1, d, 2 * d});
    bind.conv(&w.conv_depthwise, name("conv_depthwise.weight"), {k, 1, d});
    bind.conv(&w.conv_pointwise2, name("conv_pointwise2.weight"), {1, d, d});
    bind.vector(&bn.weight, name("conv_bn.weight"), {d});
    bind.vector(&bn.bias, name("conv_bn.bias"), {d});
    bind.vector(&bn.running_mean, name("conv_bn.running_mean"), {d});
    bind.vector(&bn.running_var, name("conv_bn.running_var"), {d});
    bind.vector(&w.norm_ff2, name("norm_ff2.weight"), {d});
    bind.matrix(&w.ff2_up, name("ff2_up.weight"), {d, f});
    bind.matrix(&w.ff2_down, name("ff2_down.weight"), {f, d});
    bind.vector(&w.norm_post, name("norm_post.weight"), {d});
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const MedAsrHparams & hp, MedAsrWeights * w, RawBnCatalog * catalog) {
    if (!ctx || !w || !catalog) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t d = hp.hidden, v = hp.vocab_size, sub = hp.sub_kernel, c = hp.sub_channels;
    TensorBinder bind(ctx, kName);
    // The band index runs fastest, which is the layout mel_config relies on when it transposes. An
    // n_fft of 512 gives 257 bins.
    bind.vector(&w->mel_filterbank, "frontend.mel_filterbank", {hp.n_mels, hp.n_fft / 2 + 1});
    bind.vector(&w->window, "frontend.window", {hp.win_length});
    bind.matrix(&w->dense0_w, "enc.subsampling.dense_0.weight", {hp.num_mel_bins, d});
    bind.vector(&w->dense0_b, "enc.subsampling.dense_0.bias", {d});
    bind.conv(&w->conv0_w, "enc.subsampling.conv_0.weight", {sub, d, d});
    bind.vector(&w->conv0_b, "enc.subsampling.conv_0.bias", {d});
    // Narrows or widens from d to c channels; dense_1 below brings them back to d, the width the
    // layers expect.
    bind.conv(&w->conv1_w, "enc.subsampling.conv_1.weight", {sub, d, c});
    bind.vector(&w->conv1_b, "enc.subsampling.conv_1.bias", {c});
    bind.matrix(&w->dense1_w, "enc.subsampling.dense_1.weight", {c, d});
    bind.vector(&w->dense1_b, "enc.subsampling.dense_1.bias", {d});
    // Layer by layer, so that a layer count the file's tensors do not back allocates nothing.
    w->layers.clear();
    // Both lists start empty and grow together, so index l means the same layer in each, even when
    // binding is repeated on the same weights.
    catalog->clear();
    // The references from emplace_back hold only for this iteration, since the next growth may
    // move the elements. A layer that fails still leaves its partly filled entry behind.
    for (int l = 0; l < hp.n_layers && bind.ok(); ++l)
        bind_layer(bind, l, hp, w->layers.emplace_back(), catalog->emplace_back());
    bind.vector(&w->out_norm, "enc.out_norm.weight", {d});
    bind.conv(&w->ctc_w, "ctc.proj.weight", {1, d, v});
    bind.vector(&w->ctc_b, "ctc.proj.bias", {v});
    // The binds after the loop have no checks of their own; the outcome of all of them is read
    // once here.
    return bind.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

sornak_status fuse_batch_norm(const MedAsrHparams & hp, RawBnCatalog * catalog, MedAsrWeights * w) {
    if (hp.n_layers <= 0 || hp.hidden <= 0 || !catalog || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Catches a binding that stopped early and a catalogue already folded, which has size 0.
    if (catalog->size() != static_cast<size_t>(hp.n_layers)) {
        log_message(kLogError, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", catalog->size(),
                    hp.n_layers);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t d = static_cast<size_t>(hp.hidden);
    // Sized in full before the loop, so the addresses handed to the fold stay valid; earlier
    // contents are replaced.
    w->fused_scale.assign(catalog->size(), std::vector<float>(d, 0.0f));
    w->fused_shift.assign(catalog->size(), std::vector<float>(d, 0.0f));
    for (size_t l = 0; l < catalog->size(); ++l) {
        // A failure here leaves the catalogue filled and the later layers at zero scale, so the
        // weights must not be used after an error.
        if (!fold_batch_norm_tensors((*catalog)[l], hp.hidden, &w->fused_scale[l], &w->fused_shift[l])) {
            log_message(kLogError, "medasr fuse_batch_norm: missing raw BN tensor at layer %zu", l);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Drops the handles only; the raw tensors stay in their weight context.
    catalog->clear();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::medasr
