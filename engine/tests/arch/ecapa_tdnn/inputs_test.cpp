// The host-side inputs of a run: the reflect-padding gathers of the blocks, the stage-0 im2col
// rows built from them, and the stage-0 weight rearranged at load to match those rows.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/inputs.h"
#include "arch/ecapa_tdnn/model.h"
#include "support/ecapa_fixture.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"

namespace sornak::ecapa_tdnn {
namespace {

// A gather over T frames with p padding frames on each side has T + 2p entries, and the edge frame
// is never doubled. With T=5 and p=2 the left side reads 2, 1, the middle 0 to 4, and the right
// side 3, 2. The case T=2, p=1 is the smallest T that can mirror one frame, since p may be at most
// T - 1; p=0 gives the plain identity.
TEST(EcapaInputs, ReflectIndicesMirrorWithoutTheEdgeFrame) {
    struct Case {
        int frames;
        int64_t half_field;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {5, 4, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}},
        {5, 2, {2, 1, 0, 1, 2, 3, 4, 3, 2}},
        {2, 1, {1, 0, 1, 0}},
        {3, 0, {0, 1, 2}},
        {1, 0, {0}},
    };
    for (const Case & c : cases) {
        // Forty stale entries, longer than any expected result, show that the output is resized
        // and not merely overwritten from the front.
        std::vector<int32_t> got(40, -1);
        reflect_indices(c.frames, c.half_field, &got);
        EXPECT_EQ(got, c.want) << "T=" << c.frames << " p=" << c.half_field;
    }
}

TEST(EcapaInputs, Im2colRowsHoldTheReflectedTapsThenZeros) {
    struct Case {
        int kernel, dilation, frames;
        std::vector<std::vector<int>> taps;  // per output frame, the source frame of each tap
    };
    // Tap q of frame t reads frame t + (q - (k - 1) / 2) * d, mirrored at both ends. For k=3, d=2,
    // t=1 that is -1, 1, 3, and -1 mirrors to 1, giving {1, 1, 3}.
    const Case cases[] = {
        {5, 1, 5, {{2, 1, 0, 1, 2}, {1, 0, 1, 2, 3}, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 3}, {2, 3, 4, 3, 2}}},
        {3, 2, 5, {{2, 0, 2}, {1, 1, 3}, {0, 2, 4}, {1, 3, 3}, {2, 4, 2}}},
        {1, 1, 3, {{0}, {1}, {2}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.kernel) + " d=" + std::to_string(c.dilation));
        Hparams hp;
        hp.num_mels = 3;
        hp.kernel_sizes = {c.kernel, 3, 3, 3, 1};
        hp.dilations = {c.dilation, 1, 1, 1, 1};
        const int64_t R = 32;
        // The cases fill 15, 9 and 3 values of a row, and each is padded to the same width of 32.
        ASSERT_EQ(hp.im2col_width(), R);
        std::vector<float> frames;  // value 10 t + n at frame t, mel n
        for (int t = 0; t < c.frames; ++t)
            for (int n = 0; n < 3; ++n) frames.push_back(static_cast<float>(10 * t + n));
        // The wrong size and the -1 values make the test fail if the padding columns are left
        // unwritten.
        std::vector<float> rows(7, -1.0f);
        build_im2col_input(frames, c.frames, hp, &rows);
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.frames * R));
        for (int t = 0; t < c.frames; ++t) {
            std::vector<float> want(R, 0.0f);
            // Taps are the outer order and mel bins the inner one, so tap 2, mel 1 sits in column
            // 2 * 3 + 1 = 7.
            for (int q = 0; q < c.kernel; ++q)
                for (int n = 0; n < 3; ++n)
                    want[static_cast<size_t>(q * 3 + n)] = static_cast<float>(10 * c.taps[t][q] + n);
            EXPECT_EQ(std::vector<float>(rows.begin() + t * R, rows.begin() + (t + 1) * R), want) << "frame " << t;
        }
    }
}

// A tensor of F32 or F16 values as floats.
std::vector<float> held_floats(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return out;
    }
    // F16 bytes must be fetched in their own type first, as the backend copy moves bytes and
    // converts nothing.
    std::vector<ggml_fp16_t> halves(out.size());
    ggml_backend_tensor_get(t, halves.data(), 0, ggml_nbytes(t));
    for (size_t i = 0; i < out.size(); ++i) out[i] = ggml_fp16_to_fp32(halves[i]);
    return out;
}

TEST(EcapaInputs, TheStage0WeightIsRearrangedIntoPaddedRows) {
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    std::map<std::string, test::Array> kernels;
    std::map<std::string, std::vector<float>> held;
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        test::EcapaFixture f;
        f.conv_type = type;
        const auto l = test::load_written<Model>([&](test::GgufWriter & w) { f.fill(w); }, "lid.gguf");
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const ggml_tensor * t = l.m().weights.stage0_im2col;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, type);
        // Five taps of 8 mel bins: 40 columns padded to 64, one row per output channel.
        EXPECT_EQ(t->ne[0], 64);
        EXPECT_EQ(t->ne[1], 16);
        // The numpy shape lists the slowest dimension first, the reverse of ggml's ne order.
        // Keying both maps by type name lets one script run serve both storage types.
        for (const auto & x : f.tensors())
            if (x.name == "blk.0.conv.weight")
                kernels[ggml_type_name(type)] = test::Array{{5, 16, 8}, f.stored_values(x)};
        held[ggml_type_name(type)] = held_floats(t);
    }
    const auto ref = test::run_numpy(
        "for name, w in inputs.items():\n"  // (taps, out, in)
        "    rows = np.transpose(w, (1, 0, 2)).reshape(w.shape[1], -1)\n"
        "    outputs[name] = np.pad(rows, ((0, 0), (0, 64 - rows.shape[1])))\n",
        kernels);
    // Equality is exact even for F16, because the rearrangement only moves values and both sides
    // start from the stored ones.
    for (const ggml_type type : types) EXPECT_EQ(held.at(ggml_type_name(type)), ref.at(ggml_type_name(type)).data);
}

}  // namespace
}  // namespace sornak::ecapa_tdnn
