/*
 * Builds a small moonshine_streaming model file for tests. The tensor list sets names, shapes and
 * types, and the values come from the designed map or, for a name not in it, from a seeded draw.
 * fill writes the metadata keys first and the tensors last, both from the same size fields, so
 * keys and shapes agree. A test that wants fixed answers calls force_successors before fill or
 * write.
 */
#include "support/moonshine_streaming_fixture.h"

namespace sornak::test {

std::vector<FixtureTensor> MoonshineStreamingFixture::tensors() const {
    std::vector<FixtureTensor> list;
    auto vec = [&](const std::string & name, int64_t n, FixtureInit init) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    // Shapes are in ggml order, input width first: a matrix from 16 to 32 is {16, 32}.
    auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name, matrix_type, {in, out}, FixtureInit::kWeight});
    };
    const int64_t d = enc_d_model, m = int64_t{enc_n_heads} * enc_head_dim, D = dec_d_model, V = n_vocab;
    vec("enc.embedder.comp.log_k", 1, FixtureInit::kBias);
    mat("enc.embedder.linear.weight", frame_len, d);
    // The two kernels widen d to 2 * d and return to d, 16 to 32 to 16 by default. They stay F32
    // whatever matrix_type is.
    list.push_back({"enc.embedder.conv1.weight", GGML_TYPE_F32, {5, d, 2 * d}, FixtureInit::kWeight});
    vec("enc.embedder.conv1.bias", 2 * d, FixtureInit::kBias);
    list.push_back({"enc.embedder.conv2.weight", GGML_TYPE_F32, {5, 2 * d, d}, FixtureInit::kWeight});
    vec("enc.embedder.conv2.bias", d, FixtureInit::kBias);
    vec("enc.final_norm.weight", d, FixtureInit::kNormScale);
    for (int l = 0; l < enc_n_layers; ++l) append_encoder_block(list, l, d, m, enc_ffn_dim, matrix_type);
    mat("adapter.pos_emb.weight", d, max_position);
    if (adapter_proj) mat("adapter.proj.weight", d, D);
    mat("dec.token_embd.weight", D, V);
    vec("dec.final_norm.weight", D, FixtureInit::kNormScale);
    mat("dec.lm_head.weight", D, V);
    for (int l = 0; l < dec_n_layers; ++l) append_decoder_block(list, l, D, dec_ffn_dim, matrix_type);
    return list;
}

void MoonshineStreamingFixture::force_successors(const std::map<int32_t, int32_t> & next) {
    // The assignment replaces the whole map, so values designed earlier are lost; add others after
    // this call.
    designed = successor_decoder(dec_d_model, n_vocab, dec_ffn_dim, dec_n_layers, next);
    // Both tensors are {D, V}, so the embedding's values fit the head unchanged.
    designed["dec.lm_head.weight"] = designed["dec.token_embd.weight"];
}

std::vector<float> MoonshineStreamingFixture::values(const FixtureTensor & tensor) const {
    if (const auto it = designed.find(tensor.name); it != designed.end()) return it->second;
    // The draw depends on the tensor's name, shape and init kind and on the seed, so the other
    // fields of this ParakeetFixture have no effect.
    ParakeetFixture draw;
    draw.seed = seed;
    return draw.values(tensor);
}

void MoonshineStreamingFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "moonshine_streaming");
    if (!variant.empty()) w.str("stt.variant", variant);
    // n_vocab is handed over so that the tokenizer follows the same size as the vocab_size key and
    // the V rows of the embedding.
    MoonshineFixture words;
    words.n_vocab = n_vocab;
    words.fill_tokenizer(w);

    const std::string p = "stt.moonshine_streaming.", e = p + "encoder.", dk = p + "decoder.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "head_dim", enc_head_dim)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .str(e + "activation", "gelu")
        .f32(e + "frame_ms", 5.0f)
        .u32(e + "frame_len", frame_len)
        .i32s(e + "sliding_windows", sliding_windows);
    // head_dim is derived, 16 / 2 = 8 by default, so dec_n_heads must be nonzero and divide
    // dec_d_model.
    w.u32(dk + "n_layers", dec_n_layers)
        .u32(dk + "d_model", dec_d_model)
        .u32(dk + "n_heads", dec_n_heads)
        .u32(dk + "head_dim", dec_d_model / dec_n_heads)
        .u32(dk + "ffn_dim", dec_ffn_dim)
        .str(dk + "activation", "silu")
        .u32(dk + "vocab_size", n_vocab)
        .u32(dk + "max_position_embeddings", max_position);
    w.u32(p + "bos_token_id", MoonshineIds::kBos)
        .u32(p + "eos_token_id", MoonshineIds::kEos)
        .u32(p + "pad_token_id", MoonshineIds::kPad)
        .u32(p + "decoder_start_token_id", MoonshineIds::kBos);
    if (adapter_proj) w.boolean(p + "adapter_has_proj", true);
    w.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);
    write_tensors(w, *this, edit);
}

}  // namespace sornak::test

namespace sornak::test {

void MoonshineStreamingFixture::write(const std::string & path) const {
    GgufWriter w;
    fill(w);
    w.write(path);
}

}  // namespace sornak::test
