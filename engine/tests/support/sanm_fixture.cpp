/*
 * Supplies the parts that SAN-M fixtures have in common, as free functions that keep no state
 * between calls. One appends encoder tensors to a caller's list, and the other two write encoder
 * and front-end keys to a caller's writer. The caller has to pass the same shape and `d_input` to
 * the tensor and encoder key functions, since nothing here compares them.
 */
#include "support/sanm_fixture.h"

namespace sornak::test {

// Appends without clearing, so tensors already in `list` stay ahead of the encoder's.
void append_sanm_encoder_tensors(std::vector<FixtureTensor> * list, const SanmEncoderShape & shape, int64_t d_input,
                                 ggml_type matrix, ggml_type conv) {
    const int64_t m = shape.d_model;
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        list->push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list->push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list->push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list->push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    // Only the attention norm and the joint query-key-value projection see the input width; from
    // there on the layer is `m` wide. With m = 16 the projection has 48 outputs, 16 for each of
    // the three.
    const auto layer = [&](const std::string & p, int64_t in) {
        norm(p + ".norm_attn", in);
        linear(p + ".attn.qkv", in, 3 * m);
        linear(p + ".attn.out", m, m);
        // Depthwise kernel: one input channel for each of the `m` filters, {5, 1, 16} by default,
        // and no bias.
        list->push_back({p + ".attn.fsmn.weight", conv, {shape.kernel, 1, m}, FixtureInit::kWeight});
        norm(p + ".norm_ffn", m);
        linear(p + ".ffn.fc1", m, shape.d_ff);
        linear(p + ".ffn.fc2", shape.d_ff, m);
    };
    layer("enc.encoders0.0", d_input);
    // The first layer counts towards `n_blocks` but has its own name, so 3 blocks yield
    // encoders0.0, encoders.0 and encoders.1.
    for (int i = 0; i < shape.n_blocks - 1; ++i) layer("enc.encoders." + std::to_string(i), m);
    norm("enc.after_norm", m);
    for (int i = 0; i < shape.tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), m);
    norm("enc.tp_norm", m);
}

// `e` is joined to the key names as it is and so must end with its dot.
void write_sanm_encoder_keys(GgufWriter & w, const std::string & e, const SanmEncoderShape & shape, int d_input) {
    w.u32(e + "n_blocks", shape.n_blocks)
        .u32(e + "tp_blocks", shape.tp_blocks)
        .u32(e + "d_model", shape.d_model)
        .u32(e + "d_input", d_input)
        .u32(e + "n_heads", shape.n_heads)
        .u32(e + "d_ff", shape.d_ff)
        .u32(e + "kernel_size", shape.kernel)
        .u32(e + "sanm_shift", 0)
        .str(e + "attention_type", "sanm")
        .boolean(e + "normalize_before", true);
}

// Low-frame-rate stacking joins `lfr_m` frames into one, so 8 mels and 3 frames make vectors of
// 24, the `d_input` of an encoder fed directly by this front end.
void write_fbank_frontend_keys(GgufWriter & w, const FbankKeys & k) {
    w.str("stt.frontend.type", "kaldi_fbank_lfr")
        .u32("stt.frontend.num_mels", k.num_mels)
        .u32("stt.frontend.sample_rate", k.sample_rate)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", k.win_length)
        .u32("stt.frontend.hop_length", k.hop_length)
        .str("stt.frontend.window", "hamming")
        .str("stt.frontend.normalize", k.normalize)
        .str("stt.frontend.fbank_style", "kaldi_htk")
        .f32("stt.frontend.dither", 0.0f)
        .boolean("stt.frontend.upscale_samples", true)
        .boolean("stt.frontend.snip_edges", true)
        .u32("stt.frontend.lfr_m", k.lfr_m)
        .u32("stt.frontend.lfr_n", k.lfr_n);
}

}  // namespace sornak::test
