#include <gguf.h>
#include <gtest/gtest.h>

#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {
namespace {

// The quantised fixture must carry every quantised matrix type of a mixed file, falling back to
// Q8_0 where a row is not a whole number of K-quant blocks.
TEST(ParakeetFixture, QuantisedFixtureHoldsTheMixedTypes) {
    const ParakeetFixture f = ParakeetFixture::quantised();
    const TempDir dir;
    const std::string path = dir.file("fixture_q.gguf");
    f.write(path);

    gguf_init_params params{true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(g), static_cast<int64_t>(f.tensors().size()));
    auto type_of = [&](const char * name) {
        const int64_t id = gguf_find_tensor(g, name);
        return id < 0 ? GGML_TYPE_COUNT : gguf_get_tensor_type(g, id);
    };
    EXPECT_EQ(type_of("enc.blocks.0.ff1.linear2.weight"), GGML_TYPE_Q4_K);
    EXPECT_EQ(type_of("enc.blocks.1.ff2.linear2.weight"), GGML_TYPE_Q6_K);
    EXPECT_EQ(type_of("enc.blocks.0.attn.linear_q.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(type_of("pred.lstm.0.Wx"), GGML_TYPE_Q8_0);
    EXPECT_EQ(type_of("enc.blocks.0.conv.pointwise1.weight"), GGML_TYPE_F16);
    EXPECT_EQ(type_of("enc.blocks.0.conv.bn.running_var"), GGML_TYPE_F32);
    gguf_free(g);
}

}  // namespace
}  // namespace sornak::test
