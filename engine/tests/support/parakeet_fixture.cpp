/*
 * Builds small parakeet model files, with an optional embedded diarizer, and standalone sortformer
 * files. A TensorList collects names, shapes and types for each part, and the feature switches
 * that add tensors in tensors() also add their keys in fill, so the two must be changed together.
 * Weights are drawn from a hash of the tensor's name and the seed, so they don't depend on the
 * order of the list. The encoder tensors, front-end keys and diarizer parts are shared by both
 * kinds of file.
 */
#include "support/parakeet_fixture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sornak::test {
namespace {

using Edit = ParakeetFixture::TensorEdit;

// A quantised matrix needs whole blocks per row; otherwise Q8_0, then F16.
ggml_type matrix_type(ggml_type wanted, int64_t ne0) {
    // F32 and F16 have blocks of one value and pass here. With a 256-value block type wanted, a
    // row of 32 falls to Q8_0, whose blocks hold 32 values, and a row of 16 to F16.
    if (ne0 % ggml_blck_size(wanted) == 0) return wanted;
    if (ne0 % ggml_blck_size(GGML_TYPE_Q8_0) == 0) return GGML_TYPE_Q8_0;
    return GGML_TYPE_F16;
}

// Mixes in one byte at a time, with arithmetic that wraps at 64 bits. The unsigned char gives
// non-ASCII names the same hash whether plain char is signed or not. Any change here changes the
// drawn weights of the fixtures that use drawn_values.
uint64_t name_hash(const std::string & s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Advances the caller's state and returns a scrambled copy of it, so repeated calls on one state
// give a reproducible sequence.
uint64_t splitmix(uint64_t & state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Builds the tensor list of one model: matrix / conv / vector helpers with the fixture's types.
class TensorList {
  public:
    TensorList(const ParakeetTypes & types, std::string prefix) : types_(types), prefix_(std::move(prefix)) {}

    // ne[0] is the row length, the dimension that has to hold whole blocks. wide picks the second
    // matrix type, so one model can mix two precisions; the type is chosen before ne is moved
    // away.
    void matrix(const std::string & name, std::vector<int64_t> ne, bool wide = false) {
        const ggml_type type = matrix_type(wide ? types_.wide_matrix : types_.matrix, ne[0]);
        add(name, type, std::move(ne), FixtureInit::kWeight);
    }
    void predictor(const std::string & name, std::vector<int64_t> ne) {
        const ggml_type type = matrix_type(types_.predictor, ne[0]);
        add(name, type, std::move(ne), FixtureInit::kWeight);
    }
    // The type is used as given, with no fallback. Kernel rows are as short as 1 or 3 values, so
    // types.conv has to be a type without larger blocks.
    void conv(const std::string & name, std::vector<int64_t> ne) {
        add(name, types_.conv, std::move(ne), FixtureInit::kWeight);
    }
    // Vectors are F32 whatever types says. They may have two dimensions, as the position biases
    // do.
    void vec(const std::string & name, std::vector<int64_t> ne, FixtureInit init = FixtureInit::kBias) {
        add(name, GGML_TYPE_F32, std::move(ne), init);
    }
    void norm(const std::string & name, int64_t width) {
        vec(name + ".weight", {width}, FixtureInit::kNormScale);
        vec(name + ".bias", {width});
    }

    // Moves the list out, so call it once, after the last tensor is added.
    std::vector<FixtureTensor> take() { return std::move(list_); }

  private:
    void add(const std::string & name, ggml_type type, std::vector<int64_t> ne, FixtureInit init) {
        list_.push_back(FixtureTensor{prefix_ + name, type, std::move(ne), init});
    }

    ParakeetTypes types_;
    std::string prefix_;
    std::vector<FixtureTensor> list_;
};

// Both callers fill this by position, and the first seven members share a type, so a swapped pair
// would still compile. From those calls, d is the model width, h the heads, f the feed-forward
// width, k the convolution kernel, s the subsampling channels and freq the mel extent left after
// subsampling.
struct EncoderShape {
    int64_t n_layers, d, h, f, k, s, freq;
    bool use_bias, batch_norm;
};

void encoder_tensors(const EncoderShape & e, TensorList & t) {
    // Numbers 1 and 4 have no tensors. Kernel 0 takes one input channel to s, 2 and 5 are
    // depthwise with one input channel per filter, and 3 and 6 are 1 x 1 kernels that mix the s
    // channels.
    const std::string pre = "enc.pre_encode.";
    t.conv(pre + "conv.0.weight", {3, 3, 1, e.s});
    t.vec(pre + "conv.0.bias", {e.s});
    t.conv(pre + "conv.2.weight", {3, 3, 1, e.s});
    t.vec(pre + "conv.2.bias", {e.s});
    t.conv(pre + "conv.3.weight", {1, 1, e.s, e.s});
    t.vec(pre + "conv.3.bias", {e.s});
    t.conv(pre + "conv.5.weight", {3, 3, 1, e.s});
    t.vec(pre + "conv.5.bias", {e.s});
    t.conv(pre + "conv.6.weight", {1, 1, e.s, e.s});
    t.vec(pre + "conv.6.bias", {e.s});
    // Each time step is flattened to channels times remaining mel bins before this projection, so
    // e.freq must match what the three strided convolutions leave.
    t.matrix(pre + "out.weight", {e.s * e.freq, e.d});
    t.vec(pre + "out.bias", {e.d});

    for (int64_t i = 0; i < e.n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        t.norm(b + "norm_ff1", e.d);
        t.matrix(b + "ff1.linear1.weight", {e.d, e.f});
        t.matrix(b + "ff1.linear2.weight", {e.f, e.d});
        t.norm(b + "norm_attn", e.d);
        t.matrix(b + "attn.linear_q.weight", {e.d, e.d});
        t.matrix(b + "attn.linear_k.weight", {e.d, e.d});
        // The value projection and the second matrix of ff2 take the wide type; the other matrices
        // of the block take the normal one.
        t.matrix(b + "attn.linear_v.weight", {e.d, e.d}, true);
        t.matrix(b + "attn.linear_out.weight", {e.d, e.d});
        t.matrix(b + "attn.linear_pos.weight", {e.d, e.d});
        // One row for each head, so h must divide d.
        t.vec(b + "attn.pos_bias_u", {e.d / e.h, e.h});
        t.vec(b + "attn.pos_bias_v", {e.d / e.h, e.h});
        t.norm(b + "norm_conv", e.d);
        // The output is doubled because a gated linear unit halves it again: the depthwise kernel
        // that follows has d channels.
        t.conv(b + "conv.pointwise1.weight", {1, e.d, 2 * e.d});
        t.conv(b + "conv.depthwise.weight", {e.k, 1, e.d});
        t.conv(b + "conv.pointwise2.weight", {1, e.d, e.d});
        t.vec(b + "conv.bn.weight", {e.d}, FixtureInit::kNormScale);
        t.vec(b + "conv.bn.bias", {e.d});
        t.norm(b + "norm_ff2", e.d);
        t.matrix(b + "ff2.linear1.weight", {e.d, e.f});
        t.matrix(b + "ff2.linear2.weight", {e.f, e.d}, true);
        t.norm(b + "norm_out", e.d);
        // The weight and bias named bn above are written for either norm type; only the running
        // statistics depend on batch norm.
        if (e.batch_norm) {
            t.vec(b + "conv.bn.running_mean", {e.d}, FixtureInit::kBnMean);
            t.vec(b + "conv.bn.running_var", {e.d}, FixtureInit::kBnVar);
        }
        // Covers the linear and convolution biases. Those of the norms and of the subsampling
        // layers are written in any case.
        if (e.use_bias) {
            t.vec(b + "ff1.linear1.bias", {e.f});
            t.vec(b + "ff1.linear2.bias", {e.d});
            t.vec(b + "attn.linear_q.bias", {e.d});
            t.vec(b + "attn.linear_k.bias", {e.d});
            t.vec(b + "attn.linear_v.bias", {e.d});
            t.vec(b + "attn.linear_out.bias", {e.d});
            t.vec(b + "conv.pointwise1.bias", {2 * e.d});
            t.vec(b + "conv.depthwise.bias", {e.d});
            t.vec(b + "conv.pointwise2.bias", {e.d});
            t.vec(b + "ff2.linear1.bias", {e.f});
            t.vec(b + "ff2.linear2.bias", {e.d});
        }
    }
}

// The length left after three halvings. Causal padding gives one more on even lengths: 80 becomes
// 41, 21, 11, against 40, 20, 10 without it.
int64_t reduce3(int64_t n, bool causal) {
    for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

// The diarizer reads the same mel bins as the recogniser, hence num_mels from outside. Its encoder
// has fixed choices: non-causal subsampling, biases and batch norm. The prefix goes on each name,
// the tf.blocks and diar ones included.
std::vector<FixtureTensor> diarizer_tensors(const SortformerFixture & d, int num_mels, const ParakeetTypes & types) {
    TensorList t(types, d.tensor_prefix);
    encoder_tensors({d.enc_n_layers, d.enc_d_model, d.enc_n_heads, d.enc_d_ff, d.enc_conv_kernel,
                     d.enc_subsampling_channels, reduce3(num_mels, false), true, true},
                    t);
    const int64_t D = d.enc_d_model, H = d.tf_d_model, F = d.tf_d_ff, S = d.max_speakers;
    // Takes the encoder width to the transformer width; the layers after it work in H.
    t.matrix("diar.encoder_proj.weight", {D, H});
    t.vec("diar.encoder_proj.bias", {H});
    for (int i = 0; i < d.tf_n_layers; ++i) {
        const std::string b = "tf.blocks." + std::to_string(i) + ".";
        t.norm(b + "norm_1", H);
        for (const char * p : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            t.matrix(b + p + ".weight", {H, H});
            t.vec(b + p + ".bias", {H});
        }
        t.norm(b + "norm_2", H);
        t.matrix(b + "ff.in.weight", {H, F});
        t.vec(b + "ff.in.bias", {F});
        t.matrix(b + "ff.out.weight", {F, H});
        t.vec(b + "ff.out.bias", {H});
    }
    t.matrix("diar.fc1.weight", {H, H});
    t.vec("diar.fc1.bias", {H});
    t.matrix("diar.single_spk_head.weight", {H, S});
    t.vec("diar.single_spk_head.bias", {S});
    // This head takes inputs twice the transformer width, unlike single_spk_head above.
    t.matrix("diar.spk_head.weight", {2 * H, S});
    t.vec("diar.spk_head.bias", {S});
    return t.take();
}

// feat_in comes from the caller's num_mels and conv_norm_type is fixed at batch_norm, matching the
// shapes and running statistics in diarizer_tensors.
void sortformer_keys(const SortformerFixture & d, int num_mels, GgufWriter & w) {
    const std::string k = "stt.sortformer.";
    w.u32(k + "max_speakers", d.max_speakers)
        .u32(k + "frame_hop", d.frame_hop)
        .u32(k + "encoder.n_layers", d.enc_n_layers)
        .u32(k + "encoder.d_model", d.enc_d_model)
        .u32(k + "encoder.n_heads", d.enc_n_heads)
        .u32(k + "encoder.d_ff", d.enc_d_ff)
        .u32(k + "encoder.conv_kernel", d.enc_conv_kernel)
        .u32(k + "encoder.subsampling_factor", d.enc_subsampling_factor)
        .u32(k + "encoder.subsampling_channels", d.enc_subsampling_channels)
        .u32(k + "encoder.feat_in", num_mels)
        .u32(k + "encoder.pos_emb_max_len", d.enc_pos_emb_max_len)
        .str(k + "encoder.conv_norm_type", "batch_norm")
        .u32(k + "transformer.n_layers", d.tf_n_layers)
        .u32(k + "transformer.d_model", d.tf_d_model)
        .u32(k + "transformer.n_heads", d.tf_n_heads)
        .u32(k + "transformer.d_ff", d.tf_d_ff)
        .str(k + "transformer.activation", "relu")
        .u32(k + "stream.chunk_len", d.stream_chunk_len)
        .u32(k + "stream.spkcache_len", d.stream_spkcache_len)
        .u32(k + "stream.fifo_len", d.stream_fifo_len)
        .u32(k + "stream.spkcache_update_period", d.stream_update_period);
}

// Shared by the parakeet and the standalone sortformer files, so a change to a front-end field
// reaches both.
void frontend_keys(const ParakeetFixture & f, GgufWriter & w) {
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", f.num_mels)
        .u32("stt.frontend.sample_rate", f.sample_rate)
        .u32("stt.frontend.n_fft", f.n_fft)
        .u32("stt.frontend.win_length", f.win_length)
        .u32("stt.frontend.hop_length", f.hop_length)
        .str("stt.frontend.window", f.window)
        .str("stt.frontend.normalize", f.normalize)
        .f32("stt.frontend.dither", f.dither)
        .f32("stt.frontend.pre_emphasis", f.pre_emphasis)
        .f32("stt.frontend.f_min", f.f_min)
        .f32("stt.frontend.f_max", f.f_max);
}

const char * head_name(ParakeetHead h) {
    switch (h) {
        case ParakeetHead::kTdt:
            return "tdt";
        case ParakeetHead::kRnnt:
            return "rnnt";
        case ParakeetHead::kCtc:
            return "ctc";
    }
    // Reached only for a value outside the enum; it also gives each path a return.
    return "tdt";
}

}  // namespace

// The widths are raised so that quantised rows can hold whole blocks. Rows of 256 fit one
// 256-value block in the second feed-forward matrices, and rows of 32 fit one Q8_0 block in the
// predictor and the joint. With smaller widths matrix_type would fall back and the requested type
// would go untested there.
ParakeetFixture ParakeetFixture::quantised() {
    ParakeetFixture f;
    f.d_ff = 256;
    f.predictor_hidden = 32;
    f.joint_hidden = 32;
    f.types = ParakeetTypes::q4_k_m();
    return f;
}

// "chunked_limited" selects the causal count, so changing the attention style also changes the
// width of pre_encode.out.
int64_t ParakeetFixture::freq_extent() const { return reduce3(num_mels, att_context_style == "chunked_limited"); }

std::vector<std::string> ParakeetFixture::vocabulary() const {
    // Given pieces replace the generated vocabulary as a whole, and n_vocab isn't consulted.
    if (!pieces.empty()) return pieces;
    static const char * const base[] = {"<unk>", "▁the", "▁a",  "s", "▁hello", "▁world", "e",   "t",
                                        "▁is",   "n",    "▁to", "o", "r",      "▁of",    "ing", "."};
    std::vector<std::string> v;
    // The first 16 ids come from the base list and later ones are numbered: with n_vocab 18 the
    // last two pieces are "▁w16" and "▁w17". A smaller n_vocab cuts the base list short.
    for (int i = 0; i < n_vocab; ++i) {
        v.push_back(i < static_cast<int>(std::size(base)) ? std::string(base[i]) : "▁w" + std::to_string(i));
    }
    return v;
}

std::vector<FixtureTensor> ParakeetFixture::tensors() const {
    TensorList t(types, "");
    const int64_t D = d_model;
    encoder_tensors({n_layers, D, n_heads, d_ff, conv_kernel, subsampling_channels, freq_extent(), use_bias,
                     conv_norm_type == "batch_norm"},
                    t);
    const int64_t V = n_classes();
    if (head == ParakeetHead::kCtc) {
        // Shaped as a convolution kernel of width 1. Since ne[0] is 1, a block-quantised matrix
        // type ends as F16 here.
        t.matrix("head.ctc.weight", {1, D, V});
        t.vec("head.ctc.bias", {V});
    } else {
        const int64_t P = predictor_hidden, J = joint_hidden;
        // One row for each output class, so the embedding has V rows and not just one for each
        // vocabulary piece.
        t.predictor("pred.embed.weight", {P, V});
        for (int i = 0; i < predictor_layers; ++i) {
            const std::string l = "pred.lstm." + std::to_string(i) + ".";
            // The four LSTM gates are stacked in one matrix, hence 4 * P outputs for the input,
            // the recurrent weights and the bias.
            t.predictor(l + "Wx", {P, 4 * P});
            t.predictor(l + "Wh", {P, 4 * P});
            t.vec(l + "bias", {4 * P});
        }
        t.matrix("joint.enc.weight", {D, J});
        t.vec("joint.enc.bias", {J});
        t.matrix("joint.pred.weight", {P, J});
        t.vec("joint.pred.bias", {J});
        // The last joint matrix is wide and has joint_outputs() rows. fill writes the difference
        // to n_classes() as num_extra_outputs, so both must come from the same two methods.
        t.matrix("joint.out.weight", {J, joint_outputs()}, true);
        t.vec("joint.out.bias", {joint_outputs()});
    }
    if (num_prompts > 0) {
        // The input is an encoder frame with one more value for each prompt; the second layer
        // returns to D so that the rest of the model sees the usual width.
        t.matrix("prompt.mlp.0.weight", {D + num_prompts, prompt_hidden});
        t.vec("prompt.mlp.0.bias", {prompt_hidden});
        t.matrix("prompt.mlp.2.weight", {prompt_hidden, D});
        t.vec("prompt.mlp.2.bias", {D});
    }
    // Kernels listed twice share their tensors.
    std::vector<int32_t> written;
    // For {0, 1, 0} the tensors of layers 0 and 1 are written once each, since a repeated name
    // would collide. The spk_kernel_layers key still keeps all three entries.
    for (int32_t layer : spk_kernel_layers) {
        if (std::find(written.begin(), written.end(), layer) != written.end()) continue;
        written.push_back(layer);
        for (const bool background : {false, true}) {
            // Background kernels mirror the speaker kernels layer by layer under another name.
            if (background && !add_bg_spk_kernel) continue;
            const std::string k = (background ? "enc.bg_spk_kernel." : "enc.spk_kernel.") + std::to_string(layer) + ".";
            t.matrix(k + "0.weight", {D, D});
            t.vec(k + "0.bias", {D});
            t.matrix(k + "3.weight", {D, D});
            t.vec(k + "3.bias", {D});
        }
    }
    // Three kernels in a row: width 1 from D to vad_hidden, the context kernel at that width, then
    // width 1 down to a single channel.
    if (has_vad) {
        t.conv("vad.proj.weight", {1, D, vad_hidden});
        t.vec("vad.proj.bias", {vad_hidden});
        t.conv("vad.ctx.weight", {vad_context_kernel, vad_hidden, vad_hidden});
        t.vec("vad.ctx.bias", {vad_hidden});
        t.conv("vad.out.weight", {1, vad_hidden, 1});
        t.vec("vad.out.bias", {1});
    }
    std::vector<FixtureTensor> list = t.take();
    if (embedded_diarizer) {
        // The diarizer's tensors follow the recogniser's. Its encoder uses the same base names, so
        // a tensor prefix is needed to keep them apart.
        for (auto & x : diarizer_tensors(diarizer, num_mels, types)) list.push_back(std::move(x));
    }
    return list;
}

std::vector<float> ParakeetFixture::values(const FixtureTensor & tensor) const { return drawn_values(tensor, seed); }

std::vector<float> drawn_values(const FixtureTensor & tensor, uint64_t seed) {
    int64_t n = 1, fan_in = 1;
    for (size_t i = 0; i < tensor.ne.size(); ++i) {
        n *= tensor.ne[i];
        // fan_in leaves out the last dimension, the outputs. For {16, 32} it is 16; for a vector
        // it stays 1.
        if (i + 1 < tensor.ne.size()) fan_in *= tensor.ne[i];
    }
    float lo = -1.0f, width = 2.0f;  // uniform in [lo, lo + width)
    switch (tensor.init) {
        case FixtureInit::kWeight: {
            // The range shrinks with the inputs, which keeps activations from growing through the
            // layers: a fan_in of 16 gives values in [-0.25, 0.25).
            const float a = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fan_in, 1)));
            lo = -a, width = 2 * a;
            break;
        }
        case FixtureInit::kNormScale:
            lo = 0.9f, width = 0.2f;
            break;
        case FixtureInit::kBias:
            lo = -0.05f, width = 0.1f;
            break;
        case FixtureInit::kBnMean:
            lo = -0.1f, width = 0.2f;
            break;
        // Variances lie in [0.5, 1.5), clear of zero, because batch norm divides by their square
        // root.
        case FixtureInit::kBnVar:
            lo = 0.5f, width = 1.0f;
            break;
    }
    // Only the name and the seed pick the sequence, so adding or reordering tensors leaves the
    // others unchanged, while renaming one redraws it.
    uint64_t state = name_hash(tensor.name) ^ (seed * 0x9e3779b97f4a7c15ull);
    std::vector<float> v(static_cast<size_t>(n));
    const float unit = width / 16777216.0f;  // 24 random bits per value
    // The shift by 40 leaves the top 24 bits, which a float holds exactly. For a bias, a draw of
    // 8388608, half the range, lands at about -0.05 + 0.05 = 0.
    for (auto & x : v) x = lo + static_cast<float>(splitmix(state) >> 40) * unit;
    return v;
}

// Lists all tensors to find the shape and init kind by name; an unknown name throws.
std::vector<float> ParakeetFixture::values(const std::string & name) const {
    for (const auto & t : tensors()) {
        if (t.name == name) return values(t);
    }
    throw std::invalid_argument("no fixture tensor " + name);
}

void ParakeetFixture::fill(GgufWriter & w, const TensorEdit & edit) const {
    const std::string e = "stt.parakeet.encoder.";
    w.str("general.architecture", "parakeet");
    if (!variant.empty()) w.str("stt.variant", variant);

    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> token_types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        // Scores fall with the index, so piece 3 gets -3 and earlier pieces rank higher.
        scores[i] = -static_cast<float>(i);
        // Type 2 marks the unknown token and 1 a normal one. The id key below is written only when
        // "<unk>" is piece 0.
        if (vocab[i] == "<unk>") token_types[i] = 2;
    }
    w.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", token_types);
    if (!vocab.empty() && vocab[0] == "<unk>") w.u32("tokenizer.ggml.unknown_token_id", 0);

    w.u32(e + "n_layers", n_layers)
        .u32(e + "d_model", d_model)
        .u32(e + "n_heads", n_heads)
        .u32(e + "d_ff", d_ff)
        .u32(e + "conv_kernel", conv_kernel)
        .u32(e + "subsampling_factor", subsampling_factor)
        .u32(e + "subsampling_channels", subsampling_channels)
        .u32(e + "pos_emb_max_len", pos_emb_max_len)
        .boolean(e + "use_bias", use_bias)
        .boolean(e + "xscaling", xscaling)
        .i32(e + "att_context_left", att_context_left)
        .i32(e + "att_context_right", att_context_right)
        .str(e + "att_context_style", att_context_style)
        .str(e + "conv_norm_type", conv_norm_type);
    // An empty list or string means no key at all, which lets a test cover a reader's defaults.
    if (!att_context_choices.empty()) w.i32s(e + "att_context_size_choices", att_context_choices);
    if (!att_chunk_left_choices.empty()) w.i32s(e + "att_chunk_left_choices", att_chunk_left_choices);
    if (!att_chunk_chunk_choices.empty()) w.i32s(e + "att_chunk_chunk_choices", att_chunk_chunk_choices);
    if (!att_chunk_right_choices.empty()) w.i32s(e + "att_chunk_right_choices", att_chunk_right_choices);
    if (!length_masking.empty()) w.str(e + "length_masking", length_masking);

    w.str("stt.parakeet.head_kind", head_name(head));
    // A CTC model has neither predictor nor joint, so these keys are left out just as tensors()
    // leaves out their weights.
    if (head != ParakeetHead::kCtc) {
        w.u32("stt.parakeet.predictor.hidden", predictor_hidden)
            .u32("stt.parakeet.predictor.n_layers", predictor_layers)
            .u32("stt.parakeet.predictor.vocab", n_classes())
            .u32("stt.parakeet.joint.hidden", joint_hidden)
            .u32("stt.parakeet.joint.num_extra_outputs", joint_outputs() - n_classes())
            .str("stt.parakeet.joint.activation", joint_activation);
    }
    if (head == ParakeetHead::kTdt) {
        w.i32s("stt.parakeet.tdt.durations", durations);
        // A negative max_symbols omits the key; zero is written as a value.
        if (max_symbols >= 0) w.u32("stt.parakeet.tdt.max_symbols", max_symbols);
    }
    if (!symbol_budget.empty()) w.str("stt.parakeet.tdt.symbol_budget", symbol_budget);

    frontend_keys(*this, w);

    if (num_prompts > 0) {
        w.u32("stt.parakeet.prompt.num_prompts", num_prompts)
            .u32("stt.parakeet.prompt.hidden", prompt_hidden)
            .str("stt.parakeet.prompt.field", "target_lang")
            .str("stt.parakeet.prompt.activation", "relu")
            .strs("stt.parakeet.prompt.dictionary.locales", prompt_locales)
            .i32s("stt.parakeet.prompt.dictionary.indices", prompt_indices);
    }
    // The widths come from the fields, as in tensors(). The thresholds and segment lengths are
    // fixed, so a test changes them through the writer after fill.
    if (has_vad) {
        w.u32("stt.parakeet.vad.hidden", vad_hidden)
            .u32("stt.parakeet.vad.context_kernel", vad_context_kernel)
            .str("stt.parakeet.vad.activation", "silu")
            .f32("stt.parakeet.vad.speech_threshold", 0.5f)
            .f32("stt.parakeet.vad.min_speech_seconds", 0.1f)
            .f32("stt.parakeet.vad.min_gap_seconds", 0.1f)
            .f32("stt.parakeet.segmenter.max_segment_seconds", 30.0f)
            .f32("stt.parakeet.segmenter.min_segment_seconds", 1.0f)
            .f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f)
            .f32("stt.parakeet.segmenter.scan_block_seconds", 120.0f);
    }
    if (!spk_kernel_layers.empty()) {
        w.i32s(e + "spk_kernel_layers", spk_kernel_layers)
            .str(e + "spk_kernel_type", "ff")
            .boolean(e + "add_bg_spk_kernel", add_bg_spk_kernel);
    }
    if (embedded_diarizer) {
        w.boolean("stt.parakeet.diarizer.embedded", true);
        // The prefix is recorded only when it differs from "sortformer.".
        if (diarizer.tensor_prefix != "sortformer.")
            w.str("stt.parakeet.diarizer.tensor_prefix", diarizer.tensor_prefix);
        sortformer_keys(diarizer, num_mels, w);
    }

    write_fixture_tensors(*this, tensors(), edit, w);
}

// Writes the diarizer alone as a model of its own, without a tokenizer or recogniser tensors.
void ParakeetFixture::fill_sortformer(GgufWriter & w, const TensorEdit & edit) const {
    SortformerFixture d = diarizer;
    // Without the prefix, names start at "enc.", "tf." and "diar.". The name feeds the draw, so
    // the weights differ from those of the same diarizer embedded under a prefix. Clearing a copy
    // leaves the fixture as it was.
    d.tensor_prefix.clear();
    w.str("general.architecture", "sortformer");
    if (!variant.empty()) w.str("stt.variant", variant);
    frontend_keys(*this, w);
    sortformer_keys(d, num_mels, w);
    write_fixture_tensors(*this, diarizer_tensors(d, num_mels, types), edit, w);
}

// Takes the edit but gives no access to the writer; a test that changes keys calls fill and writes
// the file itself.
void ParakeetFixture::write(const std::string & path, const TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
