// Q8_0 weights widened to F16 while they are read: the thread rule, the same halves however the
// blocks are sliced over threads, and the values a loaded model holds, against the numpy
// decoding of the stored blocks.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "arch/ecapa_tdnn/tensor_data.h"
#include "backend/thread_budget.h"
#include "backend/threads.h"
#include "support/ecapa_fixture.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"

namespace sornak::ecapa_tdnn {
namespace {

// Its decoder is a second implementation of the widening, so the C++ code is not compared with
// itself.
constexpr const char * kRef = SORNAK_TEST_PYTHON_DIR "/ecapa_tdnn_ref.py";

// Every F16 value has an exact float, so comparing the floats for equality loses nothing of the
// comparison of halves.
std::vector<float> as_floats(const std::vector<ggml_fp16_t> & halves) {
    std::vector<float> out(halves.size());
    for (size_t i = 0; i < halves.size(); ++i) out[i] = ggml_fp16_to_fp32(halves[i]);
    return out;
}

// The numpy widening of stored Q8_0 bytes.
std::vector<float> reference_halves(const uint8_t * bytes, size_t size) {
    // The numpy helper passes arrays as floats, so each byte travels as a number from 0 to 255,
    // which a float holds exactly.
    test::Array raw{{static_cast<int64_t>(size)}, std::vector<float>(bytes, bytes + size)};
    return test::run_numpy("outputs['h'] = ref.q8_0_to_f16(inputs['raw']).astype(np.float32)\n", {{"raw", raw}}, kRef)
        .at("h")
        .data;
}

TEST(EcapaWiden, ThreadsFollowTheTensorSize) {
    struct Case {
        int64_t blocks;
        int limit;
        int threads;
    };
    // The count is one thread per 64 whole blocks, held between 1 and the limit: 127 blocks give
    // 1, 128 give 2, and 200 give 3. No blocks or a limit of 0 still yields one thread, the
    // calling one.
    const Case cases[] = {
        {0, 8, 1},   {100, 8, 1},  {127, 8, 1},  {128, 8, 2},    {200, 8, 3},
        {512, 8, 8}, {1024, 8, 8}, {1024, 3, 3}, {100000, 8, 8}, {1024, 0, 1},
    };
    for (const Case & c : cases)
        EXPECT_EQ(widen_threads(c.blocks, c.limit), c.threads) << c.blocks << " blocks, limit " << c.limit;
}

TEST(EcapaWiden, SlicingDoesNotChangeTheHalves) {
    constexpr int64_t kBlocks = 1001;  // no slice count divides it
    const std::vector<float> values = test::random_values(kBlocks * 32, 3, 2.0f);
    // A Q8_0 block is a 16-bit scale and 32 signed bytes, 34 bytes in all, so a slice must begin
    // on a block boundary to find its scale.
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, kBlocks * 32));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8.data(), 0, 1, kBlocks * 32, nullptr);
    const std::vector<float> want = reference_halves(q8.data(), q8.size());
    for (int slices : {1, 2, 3, 7, 8, 16, 64}) {
        SCOPED_TRACE(std::to_string(slices) + " slices");
        // Both buffers are reused from tensor to tensor in this way, so they start with a wrong
        // size and old contents, and neither may show in the result.
        std::vector<float> floats(5, 1.0f);  // stale contents of another tensor
        std::vector<ggml_fp16_t> halves(3);
        widen_q8_0(q8.data(), kBlocks * 32, slices, &floats, &halves);
        ASSERT_EQ(halves.size(), static_cast<size_t>(kBlocks * 32));
        EXPECT_EQ(as_floats(halves), want);
    }
}

TEST(EcapaWiden, ALoadedModelHoldsTheWidenedFileValues) {
    // A block width of 64: each aggregation weight has 64 x 192 values, 384 blocks, so several
    // threads widen it; the SE weights are small enough for the loading thread alone.
    test::EcapaFixture f;
    // At one thread per 64 blocks, 384 blocks ask for 6 threads where the limit allows it.
    f.channels = 64;
    for (const char * name : {"mfa.w1.weight", "blk.2.se.c1.weight", "cls.l1.weight"}) f.types[name] = GGML_TYPE_Q8_0;
    f.embedding_dim = 32;
    const test::TempDir dir;
    const std::string path = dir.file("lid.gguf");
    // The file is written once and stays on disk, because the test reads it twice: through the
    // loader and again through gguf for the raw blocks.
    f.write(path);
    const auto l = test::load_path<Model>(path);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_TRUE(l.logged("ecapa_tdnn: 3 Q8_0 weights widened to F16 at load"));

    ggml_context * data = nullptr;
    // The first field, false, asks for the tensor data to be read as well. Without it the data
    // pointers used below would be unset.
    gguf_context * file = gguf_init_from_file(path.c_str(), {false, &data});
    ASSERT_NE(file, nullptr);
    const Weights & w = l.m().weights;
    const ggml_tensor * held[] = {w.mfa_w1, w.blocks[1].se_c1_w, w.cls_l1_w};
    std::map<std::string, test::Array> raw;
    for (const ggml_tensor * t : held) {
        // Widened tensors keep their file names, so the held tensor's name finds its stored
        // counterpart; blocks[1] is blk.2 in the file.
        const ggml_tensor * stored = ggml_get_tensor(data, t->name);
        ASSERT_EQ(stored->type, GGML_TYPE_Q8_0) << t->name;
        const auto * bytes = static_cast<const uint8_t *>(stored->data);
        raw[t->name] = test::Array{{static_cast<int64_t>(ggml_nbytes(stored))},
                                   std::vector<float>(bytes, bytes + ggml_nbytes(stored))};
    }
    const auto want = test::run_numpy(
        "for name, raw in inputs.items(): outputs[name] = ref.q8_0_to_f16(raw).astype(np.float32)\n", raw, kRef);
    for (const ggml_tensor * t : held) {
        SCOPED_TRACE(t->name);
        ASSERT_EQ(t->type, GGML_TYPE_F16);
        // Two bytes per value: the tensor must have been allocated as F16, not with the size of
        // the stored blocks.
        EXPECT_EQ(ggml_nbytes(t), static_cast<size_t>(ggml_nelements(t)) * 2);
        std::vector<ggml_fp16_t> halves(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, halves.data(), 0, ggml_nbytes(t));
        EXPECT_EQ(as_floats(halves), want.at(t->name).data);
    }
    gguf_free(file);
    // The tensor data lives in a ggml context of its own, which freeing the gguf context does not
    // release.
    ggml_free(data);
}

TEST(EcapaWiden, AWideningThreadThatCannotStartFailsTheLoad) {
    // The test needs a second thread to fail. On one usable processor the limit is 1, and the
    // loading thread widens everything itself.
    if (std::min(8, usable_processor_count()) < 2)
        GTEST_SKIP() << "one usable processor: no widening thread is started";
    test::EcapaFixture f;
    f.channels = 64;
    f.types["mfa.w1.weight"] = GGML_TYPE_Q8_0;  // 384 blocks: widened on several threads
    fail_thread_starts_after(0);
    const auto refused = test::load_written<Model>([&](test::GgufWriter & w) { f.fill(w); }, "lid.gguf");
    // Thread starts are allowed again before any check, so the setting cannot leak into later
    // tests.
    fail_thread_starts_after(-1);
    // The file is sound, so the failure is reported as one of the backend, unlike the load error
    // given for broken files. The last load shows that the same contents are accepted once threads
    // can start.
    EXPECT_EQ(refused.status, SORNAK_STATUS_BACKEND_ERROR);
    EXPECT_EQ(refused.model, nullptr);
    EXPECT_EQ(test::load_written<Model>([&](test::GgufWriter & w) { f.fill(w); }, "lid.gguf").status, SORNAK_STATUS_OK);
}

}  // namespace
}  // namespace sornak::ecapa_tdnn
