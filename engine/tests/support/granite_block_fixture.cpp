/*
 * Lists the tensors of one conformer block by appending name, type, shape and kind of initial
 * value; no numbers are made here. Shapes are in ggml order, innermost dimension first, so a
 * matrix is {in, out}. Both Granite fixtures call this once per encoder block.
 */
#include "support/granite_block_fixture.h"

namespace sornak::test {

void add_granite_block_tensors(std::vector<FixtureTensor> & list, const std::string & prefix, char sep,
                               const granite_family::EncoderBlockShape & s, ggml_type matrix, ggml_type conv) {
    // `sep` goes only between module and part: attn with q.weight gives attn.q.weight or
    // attn_q.weight. Norm names and the dot before weight or bias don't depend on it.
    const auto name = [&](const char * module, const char * part) { return prefix + module + sep + part; };
    const auto linear = [&](const std::string & n, int64_t in, int64_t out) {
        list.push_back({n + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({n + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const char * n) {
        list.push_back({prefix + n + ".weight", GGML_TYPE_F32, {s.hidden}, FixtureInit::kNormScale});
        list.push_back({prefix + n + ".bias", GGML_TYPE_F32, {s.hidden}, FixtureInit::kBias});
    };
    const int64_t h = s.hidden, a = s.attn_width, cw = s.conv_width;
    norm("norm_ff1");
    linear(name("ff1", "up"), h, s.ff);
    linear(name("ff1", "down"), s.ff, h);
    norm("norm_attn");
    list.push_back({name("attn", "q.weight"), matrix, {h, a}, FixtureInit::kWeight});
    // Keys and values share one matrix, hence the doubled output: {16, 32} for an attention width
    // of 16.
    list.push_back({name("attn", "kv.weight"), matrix, {h, 2 * a}, FixtureInit::kWeight});
    linear(name("attn", "out"), a, h);
    // One row per relative offset from -max_pos_emb to +max_pos_emb, so 6 gives 13 rows.
    list.push_back(
        {name("attn", "rel_pos_emb.weight"), matrix, {s.head_dim, 2 * s.max_pos_emb + 1}, FixtureInit::kWeight});
    norm("norm_conv");
    list.push_back({name("conv", "pointwise1.weight"), conv, {1, h, 2 * cw}, FixtureInit::kWeight});
    list.push_back({name("conv", "pointwise1.bias"), GGML_TYPE_F32, {2 * cw}, FixtureInit::kBias});
    // The 1 is the number of input channels per filter, as each channel is convolved alone.
    list.push_back({name("conv", "depthwise.weight"), conv, {s.kernel, 1, cw}, FixtureInit::kWeight});
    list.push_back({name("conv", "bn.weight"), GGML_TYPE_F32, {cw}, FixtureInit::kNormScale});
    list.push_back({name("conv", "bn.bias"), GGML_TYPE_F32, {cw}, FixtureInit::kBias});
    list.push_back({name("conv", "bn.running_mean"), GGML_TYPE_F32, {cw}, FixtureInit::kBnMean});
    list.push_back({name("conv", "bn.running_var"), GGML_TYPE_F32, {cw}, FixtureInit::kBnVar});
    list.push_back({name("conv", "pointwise2.weight"), conv, {1, cw, h}, FixtureInit::kWeight});
    list.push_back({name("conv", "pointwise2.bias"), GGML_TYPE_F32, {h}, FixtureInit::kBias});
    norm("norm_ff2");
    linear(name("ff2", "up"), h, s.ff);
    linear(name("ff2", "down"), s.ff, h);
    norm("norm_post");
}

}  // namespace sornak::test
