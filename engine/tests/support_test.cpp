// The test support itself: fixtures must say what tests think they say.
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sornak.h"
#include "support/gguf_writer.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Owns both contexts of an opened file. Passing false for no_alloc together with &data makes the
// reader load the tensor data as well as the metadata. When reading fails ctx is null, which tests
// check before using it.
struct GgufFile {
    gguf_context * ctx = nullptr;
    ggml_context * data = nullptr;
    explicit GgufFile(const std::string & path) { ctx = gguf_init_from_file(path.c_str(), {false, &data}); }
    ~GgufFile() {
        if (ctx) gguf_free(ctx);
        if (data) ggml_free(data);
    }
};

// The version is set once, by the engine's CMake project; the bindings' tests check that it is the
// one they expect.
TEST(SupportTest, VersionIsTheEngineProjectsVersion) { EXPECT_STREQ(sornak_version(), SORNAK_TEST_PROJECT_VERSION); }

TEST(SupportTest, GgufWriterRoundTripsMetadataAndTensors) {
    TempDir dir;
    // Q4_K packs 256 values to a block, so the rows are 256 long; the 64-value rows of the Q8_0
    // tensor are two blocks of 32.
    const auto values = random_values(2 * 256, 7);
    GgufWriter w;
    w.alignment(64);
    w.u32("a.u32", 7).i32("a.i32", -3).f32("a.f32", 0.5f).boolean("a.bool", true).str("a.str", "héllo");
    // Covers an empty string between two others and an array with no elements, which must come
    // back with length 0 and not go missing.
    w.strs("a.strs", {"x", "", "z"}).i32s("a.i32s", {1, -2}).f32s("a.f32s", {}).f32s("a.f32s2", {1.5f});
    w.tensor("t.f32", GGML_TYPE_F32, {256, 2}, values);
    w.tensor("t.q4k", GGML_TYPE_Q4_K, {256, 2}, values);
    w.random_tensor("t.q8", GGML_TYPE_Q8_0, {64, 3}, 1);
    w.write(dir.file("m.gguf"));

    GgufFile f(dir.file("m.gguf"));
    ASSERT_NE(f.ctx, nullptr);
    EXPECT_EQ(gguf_get_alignment(f.ctx), 64u);
    EXPECT_EQ(gguf_get_val_u32(f.ctx, gguf_find_key(f.ctx, "a.u32")), 7u);
    EXPECT_EQ(gguf_get_val_i32(f.ctx, gguf_find_key(f.ctx, "a.i32")), -3);
    EXPECT_STREQ(gguf_get_val_str(f.ctx, gguf_find_key(f.ctx, "a.str")), "héllo");
    EXPECT_EQ(gguf_get_arr_n(f.ctx, gguf_find_key(f.ctx, "a.strs")), 3u);
    EXPECT_EQ(gguf_get_arr_n(f.ctx, gguf_find_key(f.ctx, "a.f32s")), 0u);
    EXPECT_EQ(gguf_get_arr_type(f.ctx, gguf_find_key(f.ctx, "a.i32s")), GGUF_TYPE_INT32);
    // Offsets count from the start of the data section. 64 is twice GGUF's default of 32, so a
    // writer that ignored the setting could be noticed.
    for (int64_t i = 0; i < gguf_get_n_tensors(f.ctx); ++i) EXPECT_EQ(gguf_get_tensor_offset(f.ctx, i) % 64, 0u);

    ggml_tensor * q = ggml_get_tensor(f.data, "t.q4k");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->type, GGML_TYPE_Q4_K);
    std::vector<float> back(values.size());
    ggml_get_type_traits(GGML_TYPE_Q4_K)->to_float(q->data, back.data(), static_cast<int64_t>(back.size()));
    // Exact equality holds because both sides decode the same quantized blocks; the looser check
    // after it compares them with the unquantized source.
    EXPECT_EQ(back, dequantized(GGML_TYPE_Q4_K, values, 256));
    expect_close(back, values, 0.1f, 0.0f, "q4_k is close to its source");
}

TEST(SupportTest, AlignmentOfOnePacksTensorsBackToBack) {
    TempDir dir;
    GgufWriter w;
    w.alignment(1).random_tensor("a", GGML_TYPE_F32, {3}, 1).random_tensor("b", GGML_TYPE_F32, {5}, 2);
    w.write(dir.file("p.gguf"));
    GgufFile f(dir.file("p.gguf"));
    ASSERT_NE(f.ctx, nullptr);
    // Tensor a is 3 floats, 12 bytes, so b starts at 12; the default alignment would have moved it
    // to 32.
    EXPECT_EQ(gguf_get_tensor_offset(f.ctx, gguf_find_tensor(f.ctx, "b")), 12u);
    EXPECT_NE(gguf_get_data_offset(f.ctx) % 32, 0u);
}

TEST(SupportTest, TruncatedFileIsRefusedByTheReader) {
    TempDir dir;
    GgufWriter w;
    w.random_tensor("t", GGML_TYPE_F32, {32, 4}, 3);
    w.write(dir.file("t.gguf"), {.truncate_bytes = 16});
    // The reader also loads tensor data, so a file cut short gives a null context even if its
    // metadata is whole.
    GgufFile f(dir.file("t.gguf"));
    EXPECT_EQ(f.ctx, nullptr);
}

TEST(SupportTest, IsolatedProcessSeesItsOwnEnvironment) {
    setenv("SORNAK_TEST_OUTER", "1", 1);
    // A value sets the variable for the isolated process and nullopt removes it, so the outer
    // variable set above must read as unset there. The callable's return value becomes the exit
    // code, and its stderr is the captured output.
    const auto r = run_isolated({{"SORNAK_TEST_X", "42"}, {"SORNAK_TEST_OUTER", std::nullopt}}, [] {
        fprintf(stderr, "x=%s outer=%s\n", getenv("SORNAK_TEST_X"), getenv("SORNAK_TEST_OUTER") ? "set" : "unset");
        return 3;
    });
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "x=42 outer=unset\n");
    // The variable given to the isolated process must not leak back into this one.
    EXPECT_EQ(getenv("SORNAK_TEST_X"), nullptr);
}

TEST(SupportTest, NumpyReferenceRoundTrip) {
    Array a{{2, 3}, {1, 2, 3, 4, 5, 6}};
    // The input rows are 1 2 3 and 4 5 6; transposed and doubled they are 2 8, 4 10 and 6 12,
    // which shows that data is read back in row order. The sum, a scalar, comes back as one value.
    const auto out = run_numpy("outputs['t'] = inputs['a'].T * 2\noutputs['s'] = inputs['a'].sum()", {{"a", a}});
    ASSERT_EQ(out.at("t").shape, (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(out.at("t").data, (std::vector<float>{2, 8, 4, 10, 6, 12}));
    EXPECT_EQ(out.at("s").data, (std::vector<float>{21}));
    // A script that exits with a nonzero code must surface as an exception, not as an empty
    // result.
    EXPECT_THROW(run_numpy("raise SystemExit(3)", {}), std::runtime_error);
    // The optional third argument is a Python file whose functions the script reaches through
    // `ref`.
    const auto m =
        run_numpy("outputs['d'] = ref.double(inputs['a'])", {{"a", a}}, SORNAK_TEST_PYTHON_DIR "/example_ref.py");
    EXPECT_EQ(m.at("d").data, (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

}  // namespace
}  // namespace sornak::test
