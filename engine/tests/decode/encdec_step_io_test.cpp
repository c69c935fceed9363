/*
 * Checks the host side of encoder-decoder steps: the inputs written for a prompt, the token picked
 * from logits, and the inputs that change with each step in a fixed window. The tests create
 * tensors in a HostTensors, allocate them together, let the code under test write to them, then
 * read them back and compare. The window test also computes a small graph through a scheduler, so
 * that the returned token itself shows which mask positions were open.
 */
#include "decode/encdec_step_io.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/backend.h"

namespace sornak {
namespace {

// Tensors in a buffer of their own on the test CPU back end, as a run's allocated graph inputs.
class HostTensors {
  public:
    // The context holds only tensor descriptions, at most 64 of them (no_alloc is true); their
    // data comes with allocate().
    HostTensors() { ctx_ = ggml_init({64 * ggml_tensor_overhead(), nullptr, true}); }
    ~HostTensors() {
        if (buffer_) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    // A copy would free the same context and buffer a second time.
    HostTensors(const HostTensors &) = delete;
    HostTensors & operator=(const HostTensors &) = delete;

    ggml_tensor * make(ggml_type type, int64_t ne0, int64_t ne1 = 1) {
        return ggml_new_tensor_2d(ctx_, type, ne0, ne1);
    }
    // Call once, after the last make(): a tensor made later gets no storage, and a second call
    // would lose the first buffer's handle.
    void allocate() { buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, test::cpu_backend()); }

  private:
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// For I32 tensors only: the vector has four bytes per element while the copy takes the tensor's
// full byte size, so an I64 tensor would overrun it.
std::vector<int32_t> read_ints(const ggml_tensor * t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(EncDecStepIo, PromptInputsArePositionsAndACausalMask) {
    HostTensors h;
    ggml_tensor * ids = h.make(GGML_TYPE_I32, 3);
    ggml_tensor * pos = h.make(GGML_TYPE_I32, 3);
    ggml_tensor * mask = h.make(GGML_TYPE_F32, 3, 3);
    ggml_tensor * one_mask = h.make(GGML_TYPE_F32, 1, 1);
    h.allocate();
    upload_prompt(ids, pos, mask, {7, 8, 9});
    EXPECT_EQ(read_ints(ids), (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(read_ints(pos), (std::vector<int32_t>{0, 1, 2}));
    const float x = -1e9f;
    // Row i opens columns 0 to i and closes the later ones with x; row 1 reads 0, 0, x.
    EXPECT_EQ(read_floats(mask), (std::vector<float>{0, x, x, 0, 0, x, 0, 0, 0}));
    // A single token attends to itself only: its mask is not written.
    const float sentinel = 5.0f;
    ggml_backend_tensor_set(one_mask, &sentinel, 0, sizeof sentinel);
    upload_prompt(ids, pos, one_mask, {4});
    EXPECT_EQ(read_floats(one_mask), (std::vector<float>{sentinel}));
    EXPECT_EQ(read_ints(ids)[0], 4);
}

TEST(EncDecStepIo, LastRowArgmaxTakesTheFirstMaximumOfTheLastRow) {
    HostTensors h;
    ggml_tensor * logits = h.make(GGML_TYPE_F32, 4, 2);
    h.allocate();
    // The 9 in the first row would give 0 if the wrong row were read; the last row, {1, 3, 3, 2},
    // has its first maximum at 1.
    const std::vector<float> values = {9, 0, 0, 0, 1, 3, 3, 2};
    ggml_backend_tensor_set(logits, values.data(), 0, ggml_nbytes(logits));
    EXPECT_EQ(last_row_argmax(logits), 1);
}

// A stand-in step graph whose arg-max is the last open position of its mask (a ramp added to the
// mask): each step must open exactly its own position on top of the prompt's.
TEST(EncDecStepIo, WindowStepsOpenThePromptThenOnePositionAStep) {
    constexpr int kWindow = 8, kPrompt = 2;
    HostTensors h;
    EncDecStepGraph g;
    g.token_id = h.make(GGML_TYPE_I32, 1);
    g.pos_id = h.make(GGML_TYPE_I32, 1);
    g.kv_idx = h.make(GGML_TYPE_I64, 1);
    g.mask = h.make(GGML_TYPE_F16, kWindow, 1);
    ggml_tensor * ramp = h.make(GGML_TYPE_F32, kWindow, 1);
    h.allocate();
    std::vector<float> r(kWindow);
    // An open position adds 0, so the ramp decides among the open ones: with 0 to 2 open the sums
    // are 0, 0.1 and 0.2, and the arg-max is 2.
    for (int i = 0; i < kWindow; ++i) r[static_cast<size_t>(i)] = 0.1f * static_cast<float>(i);
    ggml_backend_tensor_set(ramp, r.data(), 0, ggml_nbytes(ramp));

    ggml_context * ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    g.argmax = ggml_argmax(ctx, ggml_add(ctx, ggml_cast(ctx, g.mask, GGML_TYPE_F32), ramp));
    // Marked as an output so that the scheduler does not reuse its memory before the token is
    // read.
    ggml_set_output(g.argmax);
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, g.argmax);
    g.window = kWindow;
    ggml_backend_t backend = test::cpu_backend();
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, true);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));

    WindowSteps steps;
    // Must come before the first step: it opens the prompt's positions 0 and 1, and the steps then
    // add 2 to 7 one by one.
    steps.open(g, kPrompt);
    EncDecKvCache kv;
    for (int32_t p = kPrompt; p < kWindow; ++p) {
        int32_t next = -1;
        ASSERT_EQ(steps.step(sched, 1, kv, 11, p, &next), GGML_STATUS_SUCCESS);
        EXPECT_EQ(next, p);
        EXPECT_EQ(kv.n_past, p + 1);
        EXPECT_EQ(kv.n_written, p + 1);
        EXPECT_EQ(read_ints(g.pos_id)[0], p);
        EXPECT_EQ(read_ints(g.token_id)[0], 11);
        // The cache row is I64 and the mask below F16, so neither can go through the 4-byte
        // readers above.
        int64_t row = -1;
        ggml_backend_tensor_get(g.kv_idx, &row, 0, sizeof row);
        EXPECT_EQ(row, p);
        std::vector<ggml_fp16_t> mask(kWindow);
        ggml_backend_tensor_get(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        for (int32_t k = 0; k < kWindow; ++k)
            EXPECT_EQ(ggml_fp16_to_fp32(mask[static_cast<size_t>(k)]) == 0.0f, k <= p) << "step " << p << ", row " << k;
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
}

}  // namespace
}  // namespace sornak
