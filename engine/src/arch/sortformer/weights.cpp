/*
 * Connects the weight structs of the encoder and the diarizer head to the named tensors of a
 * loaded ggml context. Both bind functions go through Lookup, which remembers the first failure,
 * so long runs of lookups need just one check at the end. Encoder tensors are first looked up by
 * name and then bound a second time through TensorBinder, while head tensors have their dimensions
 * compared during the lookup itself. The structs receive pointers into the context, not copies, so
 * the context must outlive them.
 */
#include "arch/sortformer/weights.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::sortformer {
namespace {

// Looks tensors up under one prefix; after the first failure every further lookup is skipped.
class Lookup {
  public:
    // A null prefix counts as an empty one, so names are then looked up as they stand.
    Lookup(ggml_context * ctx, const char * prefix) : ctx_(ctx), prefix_(prefix ? prefix : "") {}
    bool ok() const { return ok_; }

    // An encoder tensor: presence only.
    void conformer(ggml_tensor ** slot, const std::string & name) {
        // Once a lookup has failed the slot is left untouched, so a single missing tensor gives
        // one log line instead of one for everything after it.
        if (!ok_) return;
        const std::string full = prefix_ + name;
        *slot = ggml_get_tensor(ctx_, full.c_str());
        if (!*slot) fail("sortformer: missing conformer tensor %s", full);
    }

    // A head tensor: presence and its first two dimensions (want1 -1 for a vector).
    void head(ggml_tensor ** slot, const std::string & name, int64_t want0, int64_t want1 = -1) {
        // Dimensions are in ggml order, so a weight that maps H inputs to F outputs is wanted as
        // [H, F]. With want1 at -1 the second dimension is not compared. On a mismatch the slot
        // already points at the rejected tensor, so the slots are of use only while ok() holds.
        if (!ok_) return;
        const std::string full = prefix_ + name;
        *slot = ggml_get_tensor(ctx_, full.c_str());
        if (!*slot) return fail("sortformer: missing tensor %s", full);
        const int64_t have0 = (*slot)->ne[0], have1 = (*slot)->ne[1];
        if ((want0 >= 0 && have0 != want0) || (want1 >= 0 && have1 != want1)) {
            log_message(kLogError, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                        full.c_str(), static_cast<long long>(have0), static_cast<long long>(have1),
                        static_cast<long long>(want0), static_cast<long long>(want1));
            ok_ = false;
        }
    }

  private:
    // The format must contain exactly one %s, which receives the full name with its prefix.
    void fail(const char * format, const std::string & full) {
        log_message(kLogError, format, full.c_str());
        ok_ = false;
    }

    ggml_context * ctx_;
    std::string prefix_;
    // Goes from true to false once and is not set back, so a new Lookup is needed for another
    // attempt.
    bool ok_ = true;
};

}  // namespace

// Fills the encoder structs in two passes: names first, then the binder's own checks. On failure
// the output may be partly filled and must not be used for a graph.
sornak_status bind_encoder_weights(ggml_context * weights, const fastconformer::EncoderHparams & hp,
                                   fastconformer::EncoderWeights * out, const char * prefix) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    Lookup l(weights, prefix);
    PreEncodeWeights & p = out->pre_encode;
    const std::pair<ggml_tensor **, const char *> pre[] = {
        {&p.conv0_w, "conv.0.weight"}, {&p.conv0_b, "conv.0.bias"},   {&p.conv2_w, "conv.2.weight"},
        {&p.conv2_b, "conv.2.bias"},   {&p.conv3_w, "conv.3.weight"}, {&p.conv3_b, "conv.3.bias"},
        {&p.conv5_w, "conv.5.weight"}, {&p.conv5_b, "conv.5.bias"},   {&p.conv6_w, "conv.6.weight"},
        {&p.conv6_b, "conv.6.bias"},   {&p.out_w, "out.weight"},      {&p.out_b, "out.bias"},
    };
    // Needs no early exit, because after a failure the remaining calls return at once.
    for (const auto & [slot, name] : pre) l.conformer(slot, std::string("enc.pre_encode.") + name);

    // The blocks get their final count before any slot address is taken, since growing the vector
    // later would move them and leave the addresses dangling. Assigning also clears the pointers
    // of an earlier bind, and a layer count of zero or less gives no blocks.
    out->blocks.assign(static_cast<size_t>(hp.n_layers > 0 ? hp.n_layers : 0), {});
    // Checking ok() here saves building the names of all later blocks after a failure.
    for (int i = 0; i < hp.n_layers && l.ok(); ++i) {
        fastconformer::EncoderBlockWeights & b = out->blocks[i];
        ConformerBlockWeights & w = b.layer;
        const std::string block = "enc.blocks." + std::to_string(i) + ".";
        // The table pairs each slot with its name inside the block, so block 0 looks up the prefix
        // followed by enc.blocks.0.norm_ff1.weight and so on. The conv.bn weight and bias go into
        // the layer's conv_ln slots, while the running mean and variance belong to the surrounding
        // block struct.
        const std::pair<ggml_tensor **, const char *> tensors[] = {
            {&w.norm_ff1_w, "norm_ff1.weight"},
            {&w.ff1_linear1_w, "ff1.linear1.weight"},
            {&w.ff1_linear2_w, "ff1.linear2.weight"},
            {&w.norm_attn_w, "norm_attn.weight"},
            {&w.linear_q_w, "attn.linear_q.weight"},
            {&w.linear_k_w, "attn.linear_k.weight"},
            {&w.linear_v_w, "attn.linear_v.weight"},
            {&w.linear_out_w, "attn.linear_out.weight"},
            {&w.linear_pos_w, "attn.linear_pos.weight"},
            {&w.pos_bias_u, "attn.pos_bias_u"},
            {&w.pos_bias_v, "attn.pos_bias_v"},
            {&w.norm_conv_w, "norm_conv.weight"},
            {&w.pointwise1_w, "conv.pointwise1.weight"},
            {&w.depthwise_w, "conv.depthwise.weight"},
            {&w.pointwise2_w, "conv.pointwise2.weight"},
            {&w.conv_ln_w, "conv.bn.weight"},
            {&b.bn_running_mean, "conv.bn.running_mean"},
            {&b.bn_running_var, "conv.bn.running_var"},
            {&w.norm_ff2_w, "norm_ff2.weight"},
            {&w.ff2_linear1_w, "ff2.linear1.weight"},
            {&w.ff2_linear2_w, "ff2.linear2.weight"},
            {&w.norm_out_w, "norm_out.weight"},
            // Biases follow the weights.
            {&w.norm_ff1_b, "norm_ff1.bias"},
            {&w.ff1_linear1_b, "ff1.linear1.bias"},
            {&w.ff1_linear2_b, "ff1.linear2.bias"},
            {&w.norm_attn_b, "norm_attn.bias"},
            {&w.linear_q_b, "attn.linear_q.bias"},
            {&w.linear_k_b, "attn.linear_k.bias"},
            {&w.linear_v_b, "attn.linear_v.bias"},
            {&w.linear_out_b, "attn.linear_out.bias"},
            {&w.norm_conv_b, "norm_conv.bias"},
            {&w.pointwise1_b, "conv.pointwise1.bias"},
            {&w.depthwise_b, "conv.depthwise.bias"},
            {&w.pointwise2_b, "conv.pointwise2.bias"},
            {&w.conv_ln_b, "conv.bn.bias"},
            {&w.norm_ff2_b, "norm_ff2.bias"},
            {&w.ff2_linear1_b, "ff2.linear1.bias"},
            {&w.ff2_linear2_b, "ff2.linear2.bias"},
            {&w.norm_out_b, "norm_out.bias"},
        };
        for (const auto & [slot, name] : tensors) l.conformer(slot, block + name);
    }
    // Stops before the second pass, so the missing name already logged is the reported cause.
    if (!l.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Present is not enough: a tensor of another shape or type would stop the process inside
    // ggml at the first run, so every one is checked as the parakeet encoder's own are.
    TensorBinder checked(weights, "sortformer", prefix);
    fastconformer::bind_encoder(checked, hp, out);
    return checked.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Fills the head structs, taking the wanted sizes from the hyperparameters, so a file whose
// tensors disagree with its own settings is refused here and not when the graph is built. All
// tensors named below are required.
sornak_status bind_weights(ggml_context * weights, const SortformerHparams & hp, SortformerHeadWeights * out,
                           const char * prefix) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    Lookup l(weights, prefix);
    // D is the encoder's frame width, H the head's, F the inner width of the feed-forward and S
    // the number of speakers.
    const int64_t D = hp.enc_d_model, H = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    // The projection is the bridge between the two widths: it takes D values per frame and gives
    // H, the size the transformer layers work in.
    l.head(&out->encoder_proj_w, "diar.encoder_proj.weight", D, H);
    l.head(&out->encoder_proj_b, "diar.encoder_proj.bias", H);
    // Sized up front for the same reason as the encoder blocks. speaker_probs runs as many layers
    // as this vector holds.
    out->layers.assign(static_cast<size_t>(hp.tf_n_layers > 0 ? hp.tf_n_layers : 0), {});
    for (int i = 0; i < hp.tf_n_layers && l.ok(); ++i) {
        TransformerLayerWeights & t = out->layers[i];
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        l.head(&t.norm_1_w, p + "norm_1.weight", H);
        l.head(&t.norm_1_b, p + "norm_1.bias", H);
        l.head(&t.q_w, p + "attn.q.weight", H, H);
        l.head(&t.q_b, p + "attn.q.bias", H);
        l.head(&t.k_w, p + "attn.k.weight", H, H);
        l.head(&t.k_b, p + "attn.k.bias", H);
        l.head(&t.v_w, p + "attn.v.weight", H, H);
        l.head(&t.v_b, p + "attn.v.bias", H);
        l.head(&t.out_w, p + "attn.out.weight", H, H);
        l.head(&t.out_b, p + "attn.out.bias", H);
        l.head(&t.norm_2_w, p + "norm_2.weight", H);
        l.head(&t.norm_2_b, p + "norm_2.bias", H);
        // The feed-forward widens and then narrows again, so the two weights mirror each other:
        // with H = 192 and F = 768 they must be [192, 768] and [768, 192]. Each bias has the
        // length of its weight's output.
        l.head(&t.ff_in_w, p + "ff.in.weight", H, F);
        l.head(&t.ff_in_b, p + "ff.in.bias", F);
        l.head(&t.ff_out_w, p + "ff.out.weight", F, H);
        l.head(&t.ff_out_b, p + "ff.out.bias", H);
    }
    l.head(&out->fc1_w, "diar.fc1.weight", H, H);
    l.head(&out->fc1_b, "diar.fc1.bias", H);
    l.head(&out->single_spk_head_w, "diar.single_spk_head.weight", H, S);
    l.head(&out->single_spk_head_b, "diar.single_spk_head.bias", S);
    // This head takes inputs twice as wide as the single-speaker one: with H = 192 and S = 4 its
    // weight must be [384, 4].
    l.head(&out->spk_head_w, "diar.spk_head.weight", 2 * H, S);
    l.head(&out->spk_head_b, "diar.spk_head.bias", S);
    return l.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::sortformer
