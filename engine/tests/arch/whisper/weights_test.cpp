// Binding a whisper file's tensors: the fixture binds every slot, and each missing, mistyped or
// misshapen tensor is refused with its reason.
#include <ggml-cpp.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/weights.h"
#include "support/gguf_edits.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_fixture.h"

namespace sornak::whisper {
namespace {

using test::GgufWriter;
using test::WhisperFixture;
using namespace test::edits;

// Writes a small whisper GGUF file, with one tensor edited if a test asks for it, reads it back
// and binds its tensors. bind_fixture makes the whole trip and returns the status, the weights and
// the binder's log lines in a Bound. The weights are pointers to tensors owned by the ggml context
// beside them, so both have to stay together while a test looks at a slot. One test walks the
// slots of a sound file, and a table of edits checks that each fault ends in one precise message.
struct Bound {
    sornak_status status = SORNAK_STATUS_OK;
    ggml_context_ptr ctx;
    WhisperWeights weights;
    std::vector<std::string> log;
};

Bound bind_fixture(const WhisperFixture & f, const WhisperFixture::TensorEdit & edit = {}) {
    const test::TempDir dir;
    const std::string path = dir.file("whisper.gguf");
    {
        // The inner scope ends the writer before the file is opened for reading.
        GgufWriter w;
        f.fill(w, edit);
        w.write(path);
    }
    Bound out;
    ggml_context * ctx = nullptr;
    // The first field is no_alloc: the context gets names, types and shapes but no tensor data.
    // Binding needs no more, and the temporary file can go when this function returns.
    const gguf_context_ptr g(gguf_init_from_file(path.c_str(), {true, &ctx}));
    // gguf_free does not release the ggml context created through the second field, so it needs
    // its own owner, and one that outlives this call because the weights point into it.
    out.ctx.reset(ctx);
    EXPECT_TRUE(g);
    // ASSERT macros need a function returning void, hence an EXPECT followed by an early return.
    // The status is still OK at this point; the failed EXPECT is what fails the test.
    if (!g) return out;
    WhisperHparams hp;
    EXPECT_EQ(load_hparams(g.get(), &hp), SORNAK_STATUS_OK);
    // Capturing starts after the hyperparameters are loaded, so the log holds the binder's lines
    // alone and a test can count them.
    test::LogCapture capture;
    out.status = bind_weights(ctx, hp, &out.weights);
    out.log = capture.lines;
    return out;
}

TEST(WhisperWeights, FixtureBindsEverySlotWithQuantisedMatricesAndHalfConvolutions) {
    WhisperFixture f;
    f.matrix_type = GGML_TYPE_Q8_0;  // whole blocks of 32 need rows of 32 and 64
    f.d_model = 32;
    f.ffn_dim = 64;
    f.conv_type = GGML_TYPE_F16;
    const Bound b = bind_fixture(f);
    ASSERT_EQ(b.status, SORNAK_STATUS_OK) << (b.log.empty() ? "" : b.log.back());
    const WhisperWeights & w = b.weights;
    // The counts are asserted first because the checks below index block 0 of the encoder and
    // block 1 of the decoder.
    ASSERT_EQ(w.encoder_blocks.size(), 1u);
    ASSERT_EQ(w.decoder_blocks.size(), 2u);
    EXPECT_EQ(w.conv0_w->type, GGML_TYPE_F16);
    EXPECT_EQ(w.token_embd->type, GGML_TYPE_Q8_0);
    EXPECT_STREQ(w.token_embd->name, "dec.token_embd.weight");
    EXPECT_STREQ(w.encoder_blocks[0].attn_k_w->name, "enc.blocks.0.attn.k.weight");
    EXPECT_STREQ(w.decoder_blocks[1].cross_v_b->name, "dec.blocks.1.cross_attn.v.bias");
    EXPECT_STREQ(w.decoder_blocks[1].fc2_b->name, "dec.blocks.1.ffn.fc2.bias");
    // Every slot of every block is filled.
    for (const auto & blk : w.encoder_blocks) {
        // The block is read as a plain array of tensor pointers, which works while the struct has
        // no other kind of member. A new pointer member is covered without a change here; a member
        // of another type would break the walk.
        const auto * slots = reinterpret_cast<ggml_tensor * const *>(&blk);
        for (size_t i = 0; i < sizeof blk / sizeof(ggml_tensor *); ++i) EXPECT_NE(slots[i], nullptr) << i;
    }
    for (const auto & blk : w.decoder_blocks) {
        const auto * slots = reinterpret_cast<ggml_tensor * const *>(&blk);
        for (size_t i = 0; i < sizeof blk / sizeof(ggml_tensor *); ++i) EXPECT_NE(slots[i], nullptr) << i;
    }
}

TEST(WhisperWeights, NullArgumentsAreInvalid) {
    WhisperHparams hp;
    WhisperWeights w;
    EXPECT_EQ(bind_weights(nullptr, hp, &w), SORNAK_STATUS_INVALID_ARGUMENT);
}

// One edit to a default fixture, with text that the resulting log line has to contain.
struct BrokenTensor {
    const char * name;
    WhisperFixture::TensorEdit edit;
    const char * message;
};

TEST(WhisperWeights, BrokenTensorsAreRefusedWithTheirReason) {
    // A half-precision type is refused for a bias although the test above binds half convolution
    // weights, and BF16 is refused even for those. For shapes, {16, 9} agrees in ne[0], so the
    // message names ne[1]. A one-dimensional bias may have no second dimension other than 1.
    const BrokenTensor cases[] = {
        {"filter bank missing", drop_tensor("frontend.mel_filterbank"),
         "whisper: missing tensor \"frontend.mel_filterbank\""},
        {"key bias is not read", drop_tensor("enc.blocks.0.attn.q.bias"),
         "whisper: missing tensor \"enc.blocks.0.attn.q.bias\""},
        {"last decoder block", drop_tensor("dec.blocks.1.ffn.fc2.bias"),
         "whisper: missing tensor \"dec.blocks.1.ffn.fc2.bias\""},
        {"half bias", retype("enc.conv.0.bias", GGML_TYPE_F16), "whisper: tensor \"enc.conv.0.bias\" type mismatch"},
        {"bf16 convolution", retype("enc.conv.1.weight", GGML_TYPE_BF16),
         "whisper: tensor \"enc.conv.1.weight\" type mismatch"},
        {"short position table", reshape("enc.pos_emb.weight", {16, 9}),
         "whisper: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=10, got 9"},
        {"embedding rows", reshape("dec.token_embd.weight", {16, 39}),
         "whisper: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[1]=40, got 39"},
        {"extra dimension", reshape("dec.final_norm.bias", {16, 2}),
         "whisper: tensor \"dec.final_norm.bias\" has unexpected non-1 ne[1]=2"},
    };
    for (const BrokenTensor & c : cases) {
        SCOPED_TRACE(c.name);
        const Bound b = bind_fixture(WhisperFixture{}, c.edit);
        EXPECT_EQ(b.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // Exactly one line means that binding reports the fault once without follow-on messages.
        // The assertion also guards the access to the first line below.
        ASSERT_EQ(b.log.size(), 1u);
        EXPECT_NE(b.log[0].find(c.message), std::string::npos) << b.log[0];
    }
}

}  // namespace
}  // namespace sornak::whisper
