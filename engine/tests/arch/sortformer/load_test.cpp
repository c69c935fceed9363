// Loading stand-alone sortformer diarizer files through the public load call: the model it makes,
// its diarization role table and extension check, and one refusal per broken key or tensor.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/sortformer/model.h"
#include "model/diarize_output.h"
#include "support/gguf_edits.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/parakeet_fixture.h"

namespace sornak::sortformer {
namespace {

using test::GgufWriter;
using test::ParakeetFixture;

using namespace test::edits;

using Loaded = test::LoadedModel<SortformerModel>;

// Each case has the fixture write a model file, loads it through load_written and checks the
// status, the model or the log that came back. Tensor edits are applied while the fixture fills
// the writer and key edits run afterwards, so a key edit works on a complete set of keys. With
// both edits left empty the file is the plain fixture, which serves as the good model. Sessions
// only point at the model that a Loaded value owns, so that value has to outlive them.
Loaded load(const ParakeetFixture & f, const KeyEdit & keys = {}, const ParakeetFixture::TensorEdit & tensors = {}) {
    return test::load_written<SortformerModel>(
        [&](GgufWriter & w) {
            f.fill_sortformer(w, tensors);
            if (keys) keys(w);
        },
        "sortformer.gguf");
}

// Copies a tensor out through its back end rather than reading its data pointer. The tensor must
// be F32: the vector is sized in elements but filled with ggml_nbytes bytes, and the two agree
// only for four-byte elements.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(SortformerLoad, MakesADiarizerWithFoldedBatchNormsAndItsFrontEnd) {
    ParakeetFixture f;
    // With the variant empty the model has to report the name expected below; the end of the case
    // sets one of its own and expects it back unchanged.
    f.variant.clear();
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const SortformerModel & m = l.m();
    EXPECT_EQ(m.variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(m.roles, 2u);
    EXPECT_EQ(m.features & 0x8, 0x8);
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_EQ(diarize_max_speakers(&m), 4);
    EXPECT_EQ(m.encoder.d_model, 32);
    EXPECT_EQ(m.encoder.att_context_left, -1);
    EXPECT_EQ(m.head.layers.size(), 1u);
    EXPECT_STREQ(m.head.fc1_w->name, "diar.fc1.weight");
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_TRUE(m.frontend->config().ceil_frame_count);
    EXPECT_EQ(m.frontend->config().f_max, 8000.0f);
    EXPECT_EQ(m.frontend->config().global_log_mel_max, 1.5f);

    // The fold is computed here from the fixture's own statistics.
    const auto bn = [&](const char * part, test::FixtureInit init) {
        // The fixture gives the values for a description of the tensor, so name, type, shape and
        // init must be those of the tensor it wrote. 32 is the encoder width checked above.
        return f.values(test::FixtureTensor{std::string("enc.blocks.0.conv.bn.") + part, GGML_TYPE_F32, {32}, init});
    };
    const auto gamma = bn("weight", test::FixtureInit::kNormScale), beta = bn("bias", test::FixtureInit::kBias);
    const auto mean = bn("running_mean", test::FixtureInit::kBnMean),
               var = bn("running_var", test::FixtureInit::kBnVar);
    const auto & layer = m.encoder_weights.blocks.at(0).layer;
    // Both must exist before read_back, which asks the tensor for its size without a null check.
    ASSERT_TRUE(layer.bn_scale && layer.bn_shift);
    const auto scale = read_back(layer.bn_scale), shift = read_back(layer.bn_shift);
    ASSERT_EQ(scale.size(), gamma.size());
    for (size_t i = 0; i < gamma.size(); ++i) {
        // Batch norm at inference is gamma * (x - mean) / sqrt(var + 1e-5) + beta. Collecting the
        // factor of x gives the scale s, and what remains is the shift beta - mean * s. With gamma
        // 2, var 4, mean 0.5 and beta 1, the scale is about 1 and the shift about 0.5.
        const float s = gamma[i] / std::sqrt(var[i] + 1e-5f);
        EXPECT_NEAR(scale[i], s, 1e-5f);
        EXPECT_NEAR(shift[i], beta[i] - mean[i] * s, 1e-5f);
    }

    f.variant = "diar_sortformer_custom";
    EXPECT_EQ(load(f).m().variant, "diar_sortformer_custom");
}

// Kind and tag must both fit: the right tag under the run or stream kind is refused, and so is
// another tag under the diarization kind. A null model gets a plain false.
TEST(SortformerLoad, TakesOnlyItsDiarizationExtension) {
    const Loaded l = load(ParakeetFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const sornak_model * m = l.model.get();
    EXPECT_TRUE(ext_supported(m, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_SFDR));
    // The public call has to give the same answer as the function behind it.
    EXPECT_TRUE(sornak_model_accepts_ext_kind(m, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_SFDR));
    for (int kind : {SORNAK_EXT_KIND_RUN, SORNAK_EXT_KIND_STREAM})
        EXPECT_FALSE(ext_supported(m, kind, SORNAK_EXT_TAG_SFDR)) << kind;
    EXPECT_FALSE(ext_supported(m, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_PKST));
    EXPECT_FALSE(ext_supported(nullptr, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_SFDR));
}

TEST(SortformerLoad, ChecksTheLatencyPreset) {
    // Starts without an extension, which is accepted just as null params are; the table then fills
    // in the pointer.
    sornak_diarize_params params{sizeof(sornak_diarize_params), nullptr};
    EXPECT_EQ(diarize_check_params(&params), SORNAK_STATUS_OK);
    EXPECT_EQ(diarize_check_params(nullptr), SORNAK_STATUS_OK);

    struct Case {
        uint64_t size;
        uint32_t tag;
        int32_t preset;
        sornak_status want;
    };
    // Accepted presets are tried up to 3, and 4 and -1 lie just outside the range. The last row
    // has a valid tag and preset with a size of 20 instead of 24, so the size alone decides, and
    // it has a status of its own.
    const Case cases[] = {
        {24, SORNAK_EXT_TAG_SFDR, 0, SORNAK_STATUS_OK},
        {24, SORNAK_EXT_TAG_SFDR, 1, SORNAK_STATUS_OK},
        {24, SORNAK_EXT_TAG_SFDR, 3, SORNAK_STATUS_OK},
        {24, SORNAK_EXT_TAG_SFDR, 4, SORNAK_STATUS_INVALID_ARGUMENT},
        {24, SORNAK_EXT_TAG_SFDR, -1, SORNAK_STATUS_INVALID_ARGUMENT},
        {24, SORNAK_EXT_TAG_PKST, 0, SORNAK_STATUS_INVALID_ARGUMENT},
        {20, SORNAK_EXT_TAG_SFDR, 0, SORNAK_STATUS_BAD_STRUCT_SIZE},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " preset " + std::to_string(c.preset));
        sornak_sortformer_diarize_ext ext{c.size, c.tag, 0, c.preset, 0};
        // The extension lives for one turn of the loop, so the pointer is set anew before each
        // check and must not be used after the loop.
        params.ext = &ext;
        EXPECT_EQ(diarize_check_params(&params), c.want);
    }
}

// Each row breaks one thing in an otherwise good file, so the refusal can be put down to that one
// edit. A refused load must also hand back no model.
TEST(SortformerLoad, RefusesEachBrokenFile) {
    constexpr sornak_status kBad = SORNAK_STATUS_GGUF_LOAD_ERROR;
    struct Case {
        const char * label;
        KeyEdit keys;
        ParakeetFixture::TensorEdit tensors;
        const char * message;  // null: the status alone
    };
    // Shapes are in ggml order, innermost first, so [16,3] is a head of width 16 for three
    // speakers where four are wanted. Three heads on width 16 leave a remainder of 1. A sample
    // rate of 8000 puts the Nyquist limit at 4000 Hz, below the fixture's upper band edge of 8000
    // Hz.
    const Case cases[] = {
        {"key missing",
         drop_key("stt.sortformer.max_speakers"),
         {},
         "sortformer: missing KV stt.sortformer.max_speakers"},
        {"front-end key missing",
         drop_key("stt.frontend.hop_length"),
         {},
         "sortformer: missing KV stt.frontend.hop_length"},
        {"key of another type", set_str("stt.sortformer.frame_hop", "1280"), {}, nullptr},
        {"pre-norm transformer",
         [](GgufWriter & w) { w.boolean("stt.sortformer.transformer.pre_ln", true); },
         {},
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"heads do not divide",
         set_u32("stt.sortformer.transformer.n_heads", 3),
         {},
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
        {"band above Nyquist", set_u32("stt.frontend.sample_rate", 8000), {}, nullptr},
        {"encoder tensor missing",
         {},
         drop_tensor("enc.blocks.0.conv.bn.running_var"),
         "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"},
        {"encoder tensor shape", {}, reshape("enc.blocks.0.ff1.linear1.weight", {32, 48}), nullptr},
        {"batch norm in F16", {}, retype("enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F16), nullptr},
        {"head tensor missing", {}, drop_tensor("diar.fc1.bias"), "sortformer: missing tensor diar.fc1.bias"},
        {"head tensor shape",
         {},
         reshape("diar.single_spk_head.weight", {16, 3}),
         "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [16,3] want [16,4]"},
        {"transformer tensor shape",
         {},
         reshape("tf.blocks.0.ff.in.weight", {16, 24}),
         "sortformer: tensor tf.blocks.0.ff.in.weight shape mismatch: have [16,24] want [16,32]"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Loaded l = load(ParakeetFixture{}, c.keys, c.tensors);
        EXPECT_EQ(l.status, kBad);
        EXPECT_FALSE(l.model);
        if (c.message) {
            EXPECT_TRUE(l.logged(c.message)) << c.message;
        }
    }
}

TEST(SortformerLoad, RunChecksItsSessionAndAbort) {
    const Loaded l = load(ParakeetFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    std::unique_ptr<sornak_diarize_session> session(diarize_session_new());
    ASSERT_TRUE(session);
    // A plain pointer with no ownership; the session is declared after the loaded model and so is
    // destroyed before it.
    session->model = l.model.get();
    const std::vector<float> pcm(1600, 0.0f);
    DiarizeOutput out;
    EXPECT_EQ(diarize_run(nullptr, pcm.data(), 1600, nullptr, &out), SORNAK_STATUS_INVALID_ARGUMENT);
    // A nonzero return asks the run to stop. The session, the samples and the output are all valid
    // by now, so the callback is the only reason left for the run to end early.
    session->abort_callback = [](void *) { return 1; };
    EXPECT_EQ(diarize_run(session.get(), pcm.data(), 1600, nullptr, &out), SORNAK_STATUS_ABORTED);
    EXPECT_TRUE(session->aborted);
}

}  // namespace
}  // namespace sornak::sortformer
