// Loading parakeet model files through the public load call: every head kind and optional head,
// quantised matrices, the folded batch norms and the prepared decoder head, capabilities, the
// extension check, session set-up, the run dispatch, and one refusal per broken key or tensor.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/sortformer/embedded_diarizer.h"
#include "core/cpu_features.h"
#include "graph/graph_fixture.h"
#include "kernels/tiled_matrix.h"
#include "support/gguf_edits.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"
#include "support/scripted_arch.h"

namespace sornak::parakeet {
namespace {

using test::FixtureTensor;
using test::GgufWriter;
using test::ParakeetFixture;
using test::ParakeetHead;

using namespace test::edits;

using Loaded = test::LoadedModel<ParakeetModel>;

// Writes the fixture (keys edited after the fixture's own) to a fresh folder and loads it on the
// CPU.
Loaded load(const ParakeetFixture & f, const KeyEdit & keys = {}, const ParakeetFixture::TensorEdit & tensors = {}) {
    // Fixture, key edits and tensor edits all end up in a real file, which is then read through
    // the normal load path. The tests therefore cover the parsing of the file as well as the
    // checks on its contents.
    return test::load_written<ParakeetModel>(
        [&](test::GgufWriter & w) {
            f.fill(w, tensors);
            // Calling an empty std::function throws, so the default argument has to be skipped
            // here.
            if (keys) keys(w);
        },
        "load.gguf");
}

// Copies a tensor's data to the host through its back end, so it does not depend on the data being
// directly addressable. The vector is sized for F32, where ggml_nbytes is four bytes per element;
// the type is checked for that reason.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

ParakeetFixture with_head(ParakeetHead head) {
    ParakeetFixture f;
    f.head = head;
    return f;
}

// ---- Successful loads ----

TEST(ParakeetLoad, TdtFileLoadsWithDefaultsAndFoldedBatchNorms) {
    // The untouched fixture has a TDT head, 16 pieces, 2 encoder blocks and no optional head. The
    // other tests start from it and change what they need, so a new default in the fixture shows
    // up here first.
    const ParakeetFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const ParakeetModel & m = l.m();
    EXPECT_EQ(m.variant, "tdt-0.6b-v2");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8);
    EXPECT_FALSE(m.backend_name.empty());
    // The model keeps the primary back end twice, by itself and in its set of back ends; the two
    // must stay the same one.
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_GT(m.load_us, 0);
    EXPECT_EQ(m.vocab.tokens.size(), 16u);
    EXPECT_TRUE(m.frontend.has_value());
    EXPECT_FALSE(m.diarizer);

    // A regular file with unlimited context becomes local attention [256, 256], said once.
    EXPECT_EQ(m.hparams.att_context_left, 256);
    EXPECT_EQ(m.hparams.att_context_right, 256);
    // The file has no menu of contexts, so the menu holds one entry.
    ASSERT_EQ(m.hparams.att_context_menu.size(), 1u);
    // Matching lines are counted rather than searched for, because a message logged twice would be
    // wrong too. The captured line starts with a number, 1 for this notice and 3 for the refusals
    // at the end of the file.
    int said = 0;
    for (const auto & line : l.log)
        said += line == "1 parakeet: full-attention checkpoint; using local attention [256, 256]";
    EXPECT_EQ(said, 1);

    // scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale, per block and channel.
    ASSERT_EQ(m.weights.blocks.size(), 2u);
    // Batch norm computes gamma * (x - mean) / sqrt(var + eps) + beta, which is x * scale + shift
    // with the two folded vectors. For gamma 2, var 4, mean 1 and beta 0.5, scale is about 1 and
    // shift about -0.5.
    for (int b = 0; b < 2; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".conv.bn.";
        const auto gamma = f.values(p + "weight"), beta = f.values(p + "bias");
        const auto mean = f.values(p + "running_mean"), var = f.values(p + "running_var");
        const auto scale = read_back(m.weights.blocks[b].layer.bn_scale);
        const auto shift = read_back(m.weights.blocks[b].layer.bn_shift);
        for (size_t c = 0; c < gamma.size(); ++c) {
            // The expected value is worked out in double, so the tolerance covers just the
            // rounding of the folded F32 vectors. It is relative for scale, whose size follows the
            // variance, and absolute for shift.
            const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-6 * std::fabs(s));
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6);
        }
    }

    const HostDecoder & d = m.decoder;
    EXPECT_EQ(d.head_kind, fastconformer::kHeadTdt);
    // The 16 pieces have ids 0 to 15 and the blank is the next id, so there are 17 token classes.
    EXPECT_EQ(d.blank, 16);
    EXPECT_EQ(d.max_symbols, 10);  // no stt.parakeet.tdt.max_symbols in the file
    // Each duration has its own joint output behind the token classes, so five durations give the
    // 17 + 5 = 22 outputs checked below.
    EXPECT_EQ(d.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(d.predictor.ready);
    EXPECT_TRUE(d.joint.ready);
    EXPECT_EQ(d.joint.n_out, 17 + 5);
    // The embedding is kept as host floats and compared exactly, since the fixture stores it in
    // F32 here.
    EXPECT_EQ(d.predictor.embed, f.values("pred.embed.weight"));
}

// Loads one file per head kind and checks which parts of the host decoder are filled. The
// transducer kinds share the predictor and joint; the CTC kind uses its own weight and bias and
// leaves the predictor unbuilt.
TEST(ParakeetLoad, EveryHeadKindPreparesItsDecoder) {
    ParakeetFixture tdt = with_head(ParakeetHead::kTdt);
    // Both values differ from the defaults, so passing shows that they were read from the file.
    tdt.max_symbols = 7;
    tdt.symbol_budget = "global";
    Loaded l = load(tdt);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().decoder.max_symbols, 7);
    EXPECT_TRUE(l.m().decoder.global_symbol_budget);

    // Assigning to l replaces the previous load, so a reference into the old model must not be
    // used past this point. That is why the checks go through l.m() anew.
    l = load(with_head(ParakeetHead::kRnnt));
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().decoder.head_kind, fastconformer::kHeadRnnt);
    EXPECT_EQ(l.m().decoder.max_symbols, 10);
    // An RNN-T head has no durations, so its joint has just the 17 token classes and no extra
    // outputs.
    EXPECT_TRUE(l.m().decoder.durations.empty());
    EXPECT_EQ(l.m().decoder.joint.n_out, 17);

    // A CTC file has no predictor or joint keys or tensors at all.
    const ParakeetFixture ctc = with_head(ParakeetHead::kCtc);
    for (const auto & t : ctc.tensors()) EXPECT_FALSE(t.name.rfind("pred.", 0) == 0 || t.name.rfind("joint.", 0) == 0);
    l = load(ctc);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // Taken after the last assignment to l, so the reference stays valid to the end of the test.
    const HostDecoder & d = l.m().decoder;
    // The class count comes from the shape of head.ctc.weight: the table of refusals reshapes that
    // tensor to one class and the message reports the count as 1.
    EXPECT_EQ(l.m().hparams.ctc_classes, 17);
    EXPECT_EQ(d.head_kind, fastconformer::kHeadCtc);
    EXPECT_EQ(d.ctc_classes, 17);
    // The CTC fields and the general blank field both hold the last class, 17 - 1 = 16.
    EXPECT_EQ(d.ctc_blank, 16);
    EXPECT_EQ(d.blank, 16);
    // The input width is the encoder's d_model, 32, since a CTC head works on the encoder output
    // directly.
    EXPECT_EQ(d.ctc_input_width, 32);
    // No symbol limit applies to CTC, and zero marks that; the transducer heads have 10 here by
    // default.
    EXPECT_EQ(d.max_symbols, 0);
    EXPECT_FALSE(d.predictor.ready);
    EXPECT_EQ(d.ctc_weight, ctc.values("head.ctc.weight"));
    EXPECT_EQ(d.ctc_bias, ctc.values("head.ctc.bias"));
}

// Real files name the blank as the class after the last piece; only an id past that is refused.
TEST(ParakeetLoad, BlankIdAfterTheLastPiece) {
    // With 16 pieces the valid ids run from 0 to 16. An id of 17 would lie outside the 17 classes,
    // and the load must fail instead of starting a decoder with it.
    const struct {
        ParakeetHead head;
        uint32_t blank_id;
        sornak_status status;
    } cases[] = {
        {ParakeetHead::kTdt, 16, SORNAK_STATUS_OK},
        {ParakeetHead::kRnnt, 16, SORNAK_STATUS_OK},
        {ParakeetHead::kCtc, 16, SORNAK_STATUS_OK},
        {ParakeetHead::kTdt, 17, SORNAK_STATUS_GGUF_LOAD_ERROR},
    };
    for (const auto & c : cases) {
        const Loaded l =
            load(with_head(c.head), [&](GgufWriter & w) { w.u32("tokenizer.ggml.blank_token_id", c.blank_id); });
        ASSERT_EQ(l.status, c.status) << c.blank_id;
        // A refused load has no model, so the checks below would have nothing to read.
        if (c.status != SORNAK_STATUS_OK) continue;
        EXPECT_EQ(l.m().vocab.blank_id, 16);
        EXPECT_EQ(l.m().decoder.blank, 16);
    }
}

// The app's model is a mixed-quantisation file: every quantised matrix type must load, the
// predictor's quantised weights reach the host decoder as their dequantised values, and F16
// pointwise convolutions get F32 copies on a CPU primary.
TEST(ParakeetLoad, QuantisedMatricesLoadAndConvert) {
    // Covers two loads of the same mixed file, with and without tiled weights, then a pure Q8_0
    // file. The expected types depend on the CPU that runs the test, so on one machine just one
    // side of each branch on tiles is exercised.
    ParakeetFixture f = ParakeetFixture::quantised();
    // A K-quant super-block spans 256 weights, which 128 channels reach with a frequency extent of
    // 2.
    f.subsampling_channels = 128;  // the subsampling's projection then takes one Q4_K super-block per row
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const ParakeetModel & m = l.m();
    const ConformerBlockWeights & b0 = m.weights.blocks[0].layer;
    // On a CPU that runs the tiled products, Q4_K and Q6_K matrices of whole super-blocks, the
    // subsampling's projection among them, and the F16 pointwise convolutions are replaced by tiled
    // copies, which keep the matrices' shapes.
    const bool tiles = cpu_runs_avx2_kernels();
    if (tiles) {
        // The format is asserted before the shape is read, as the shape helpers are meant for
        // tiled tensors. k is the input width and n the output width: the second feed-forward
        // matrix goes from d_ff to d_model.
        ASSERT_EQ(tiled_format(b0.ff1_linear2_w), TiledFormat::kQ4K);
        EXPECT_EQ(tiled_k(b0.ff1_linear2_w), f.d_ff);
        EXPECT_EQ(tiled_n(b0.ff1_linear2_w), f.d_model);
        ASSERT_EQ(tiled_format(m.weights.pre_encode.out_w), TiledFormat::kQ4K);
        EXPECT_EQ(tiled_k(m.weights.pre_encode.out_w), f.freq_extent() * f.subsampling_channels);
        EXPECT_EQ(tiled_n(m.weights.pre_encode.out_w), f.d_model);
        ASSERT_EQ(tiled_format(b0.pointwise1_w), TiledFormat::kF16);
        EXPECT_EQ(tiled_k(b0.pointwise1_w), f.d_model);
        // The first pointwise convolution doubles the channels, so n is 2 * d_model.
        EXPECT_EQ(tiled_n(b0.pointwise1_w), 2 * f.d_model);
    } else {
        EXPECT_EQ(b0.ff1_linear2_w->type, GGML_TYPE_Q4_K);
        EXPECT_EQ(m.weights.pre_encode.out_w->type, GGML_TYPE_Q4_K);
    }
    {
        // The variable is set just for this block, so the Q8_0 load further down can be tiled
        // again. The first model l stays loaded meanwhile, and its tensors are still checked
        // afterwards.
        test::ScopedEnv untiled("SORNAK_NO_TILED_WEIGHTS", "1");
        const Loaded stored = load(f);
        ASSERT_EQ(stored.status, SORNAK_STATUS_OK);
        // Without tiles the K-quant matrix keeps the type stored in the file, while the F16
        // pointwise convolution still becomes F32. No buffer for tiled weights may be allocated.
        EXPECT_EQ(stored.m().weights.blocks[0].layer.ff1_linear2_w->type, GGML_TYPE_Q4_K);
        EXPECT_EQ(stored.m().weights.blocks[0].layer.pointwise1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(stored.m().tiled.buffer, nullptr);
    }
    if (tiles)
        EXPECT_EQ(tiled_format(b0.ff2_linear2_w), TiledFormat::kQ6K);
    else
        EXPECT_EQ(b0.ff2_linear2_w->type, GGML_TYPE_Q6_K);
    // At this fixture's width a row of this matrix is not a whole number of super-blocks, so it
    // was written as Q8_0 and is not tiled on any CPU. The file with d_model 256 below shows the
    // opposite case.
    EXPECT_EQ(b0.linear_q_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(m.weights.pred_lstm[0].wx->type, GGML_TYPE_Q8_0);

    const int64_t P = f.predictor_hidden;
    // Quantising loses precision, so the reference is the fixture's values quantised and converted
    // back, not the originals. Against that the comparison can be exact. The last argument is the
    // row length, which fixes how values are grouped into blocks.
    const auto wx = test::dequantized(GGML_TYPE_Q8_0, f.values("pred.lstm.0.Wx"), P);
    EXPECT_EQ(read_back(m.decoder.predictor.layers[0].wx), wx);
    EXPECT_EQ(m.decoder.predictor.embed, test::dequantized(GGML_TYPE_Q8_0, f.values("pred.embed.weight"), P));
    const int64_t J = f.joint_hidden;
    // The joint output matrix is converted to F32 in the same way, with rows as long as the
    // joint's hidden width.
    EXPECT_EQ(read_back(m.decoder.joint.out_w), test::dequantized(GGML_TYPE_Q8_0, f.values("joint.out.weight"), J));

    // Without tiles, the F16 pointwise convolutions are multiplied in F32.
    EXPECT_EQ(b0.depthwise_w->type, GGML_TYPE_F16);
    if (!tiles) {
        EXPECT_EQ(b0.pointwise1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b0.pointwise2_w->type, GGML_TYPE_F32);
        // F16 has no blocks, so a row length of 1 serves as well as the true one.
        EXPECT_EQ(read_back(b0.pointwise1_w),
                  test::dequantized(GGML_TYPE_F16, f.values("enc.blocks.0.conv.pointwise1.weight"), 1));
    }

    // The Q8_0 file, loaded when the 4-bit one is missing: its matrices of whole super-blocks are
    // tiled as well.
    ParakeetFixture q8 = ParakeetFixture::quantised();
    // A fresh fixture, because f and l above describe the mixed file and l still points at its own
    // tensors.
    q8.types = {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F16};
    // The rows of linear_q are d_model wide, so 256 makes each one exactly a super-block and lets
    // the matrix be tiled.
    q8.d_model = 256;
    const Loaded l8 = load(q8);
    ASSERT_EQ(l8.status, SORNAK_STATUS_OK);
    for (const ggml_tensor * w :
         {l8.m().weights.blocks[0].layer.linear_q_w, l8.m().weights.blocks[0].layer.ff1_linear2_w}) {
        // The tensor's name is added to a failure, since the loop checks two matrices with the
        // same expectation.
        if (tiles)
            EXPECT_EQ(tiled_format(w), TiledFormat::kQ8_0) << w->name;
        else
            EXPECT_EQ(w->type, GGML_TYPE_Q8_0) << w->name;
    }
}

// A layer norm works on the current input alone and has no running mean or variance, so there is
// nothing to fold. The folded context must stay null, and so must the pointers that a batch norm
// would fill.
TEST(ParakeetLoad, LayerNormConvNeedsNoStatisticsAndFoldsNothing) {
    ParakeetFixture f;
    f.conv_norm_type = "layer_norm";
    // Biases are off as well, which shows that their absence is accepted when the file declares
    // it. With biases on, a missing block bias is refused, as the table at the end checks.
    f.use_bias = false;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().folded.ctx, nullptr);
    EXPECT_EQ(l.m().weights.blocks[0].layer.bn_scale, nullptr);
    EXPECT_EQ(l.m().weights.blocks[0].bn_running_var, nullptr);
    EXPECT_EQ(l.m().weights.blocks[0].layer.linear_q_b, nullptr);
    EXPECT_NE(l.m().weights.blocks[0].layer.conv_ln_w, nullptr);
}

// Turns on the VAD head, the language prompt and the speaker kernels together, so it also shows
// that they do not disturb each other. Loading itself checks the tensor shapes; the expectations
// then look at the bound pointers and the values read.
TEST(ParakeetLoad, OptionalHeadsAreBoundAndValidated) {
    ParakeetFixture f;
    f.has_vad = true;
    f.num_prompts = 3;
    // The indices are out of order and leave out 1, so a dictionary that merely counts up would
    // not fit them. Both lie in the permitted range of 0 to 2.
    f.prompt_indices = {2, 0};
    // The same layer is named twice, which gives two kernel entries for a single set of tensors.
    f.spk_kernel_layers = {0, 0};
    f.add_bg_spk_kernel = true;
    // The id 1 is valid with three prompts, as the accepted range is 0 to num_prompts - 1.
    Loaded l = load(f, [](GgufWriter & w) { w.u32("stt.parakeet.prompt.auto_id", 1); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const ParakeetModel & m = l.m();
    EXPECT_EQ(m.features, 0x8 | 0x4);
    EXPECT_TRUE(m.hparams.has_vad);
    EXPECT_NE(m.weights.vad_ctx_w, nullptr);
    EXPECT_TRUE(m.hparams.has_prompt);
    EXPECT_EQ(m.hparams.prompt_auto_id, 1);
    EXPECT_EQ(m.hparams.prompt_locales, (std::vector<std::string>{"en", "de"}));
    EXPECT_NE(m.weights.prompt_w2, nullptr);
    ASSERT_EQ(m.weights.spk_kernels.size(), 2u);
    for (const fastconformer::SpeakerKernel & k : m.weights.spk_kernels) {
        EXPECT_EQ(k.layer, 0);
        EXPECT_TRUE(k.add_bg);
        EXPECT_NE(k.bg_w3, nullptr);
        // Pointers are compared, not values: both entries for layer 0 must refer to the same
        // tensor in the file.
        EXPECT_EQ(k.w0, m.weights.spk_kernels[0].w0);
    }

    // num_prompts 0: no prompt, and the other prompt keys are not even read.
    f = ParakeetFixture{};
    // A hidden width of 0 is refused when prompts are present, so a successful load shows that
    // num_prompts is tested first.
    l = load(f,
             [](GgufWriter & w) { w.u32("stt.parakeet.prompt.num_prompts", 0).u32("stt.parakeet.prompt.hidden", 0); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_FALSE(l.m().hparams.has_prompt);
}

// The diarizer lives in the same file as the recogniser, with its tensors under a prefix and its
// own hyperparameters and front end. Three loads cover the default prefix, a prefix named in the
// file and a flag that is present but false.
TEST(ParakeetLoad, EmbeddedDiarizerLoadsUnderItsPrefix) {
    ParakeetFixture f;
    f.embedded_diarizer = true;
    Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const ParakeetModel & m = l.m();
    EXPECT_EQ(m.features, 0x8 | SORNAK_FEATURE_DIARIZATION);
    // Asserted, because the checks that follow go through this pointer.
    ASSERT_TRUE(m.diarizer);
    EXPECT_TRUE(m.diarizer_frontend.has_value());
    // The diarizer's front end is configured apart from the recogniser's: it rounds the frame
    // count up and has its own upper band edge of 8000 Hz.
    EXPECT_TRUE(m.diarizer_frontend->config().ceil_frame_count);
    EXPECT_EQ(m.diarizer_frontend->config().f_max, 8000.0f);
    EXPECT_EQ(m.diarizer->hparams.max_speakers, 4);
    EXPECT_EQ(m.diarizer->encoder.d_model, 32);
    EXPECT_EQ(m.diarizer->head.layers.size(), 1u);
    // The full name of a bound tensor shows which prefix the lookup used.
    EXPECT_STREQ(m.diarizer->head.fc1_w->name, "sortformer.diar.fc1.weight");
    const auto & block = m.diarizer->encoder_weights.blocks[0];
    const auto gamma = f.values("sortformer.enc.blocks.0.conv.bn.weight");
    const auto var = f.values("sortformer.enc.blocks.0.conv.bn.running_var");
    // One channel is enough here, as the fold was checked channel by channel for the main encoder.
    // This one shows that the diarizer's encoder is folded too, from its own statistics.
    EXPECT_NEAR(read_back(block.layer.bn_scale)[3], gamma[3] / std::sqrt(var[3] + 1e-5f), 1e-6);

    // Another prefix named by the file.
    f.diarizer.tensor_prefix = "diar2.";
    // The fixture writes both the prefix key and the tensors from this setting, so the file stays
    // consistent and the load has to follow the key.
    l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_STREQ(l.m().diarizer->head.fc1_w->name, "diar2.diar.fc1.weight");

    // Present and false: no diarizer.
    l = load(f, [](GgufWriter & w) { w.boolean("stt.parakeet.diarizer.embedded", false); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_FALSE(l.m().diarizer);
    EXPECT_EQ(l.m().features, 0x8);
}

// The subsampling's output projection takes frequency columns times channels as input. With 128
// mel bands and 8 channels that is 16 * 8 = 128 for regular attention and 17 * 8 = 136 for the
// chunked style.
TEST(ParakeetLoad, ChunkedLimitedSubsamplingIsOneColumnWider) {
    ParakeetFixture f;
    f.num_mels = 128;
    // The fixture works out the extent itself and sizes the tensor by it. The load computes its
    // own and refuses a different width, so the two calculations check each other.
    EXPECT_EQ(f.freq_extent(), 16);
    Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().weights.pre_encode.out_w->ne[0], 16 * 8);

    // Both contexts have to be set along with the style, because chunked_limited refuses the
    // default right context of -1.
    f.att_context_style = "chunked_limited";
    f.att_context_left = 70;
    f.att_context_right = 13;
    EXPECT_EQ(f.freq_extent(), 17);
    l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().weights.pre_encode.out_w->ne[0], 17 * 8);
}

TEST(ParakeetLoad, AttentionAndSegmenterEdges) {
    // Length masking keeps unlimited attention (no local-attention fallback).
    ParakeetFixture f;
    // Without this key the default file would fall back to a context of 256 on each side, as the
    // first test shows. Here the -1 must survive and no notice may be logged.
    f.length_masking = "transformers";
    Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().hparams.att_context_left, -1);
    EXPECT_TRUE(l.m().hparams.length_masking);
    EXPECT_TRUE(l.m().hparams.transformers_masking);
    EXPECT_FALSE(l.logged("full-attention checkpoint"));

    // A menu whose first pair is the model's own context keeps every pair.
    f = ParakeetFixture{};
    f.att_context_left = 70;
    f.att_context_right = 13;
    // The menu is stored flat as left and right in turn, so six numbers make three pairs. The
    // first pair must equal the model's own context; the table of refusals has a file where it
    // does not.
    f.att_context_choices = {70, 13, 70, 6, 70, 0};
    l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<std::pair<int32_t, int32_t>> menu = {{70, 13}, {70, 6}, {70, 0}};
    EXPECT_EQ(l.m().hparams.att_context_menu, menu);

    // A scan block exactly one segment long is accepted.
    f = ParakeetFixture{};
    f.has_vad = true;
    // A segment is 30 seconds long, and a block of 29 seconds is refused in the table below.
    // Together the two cases fix the limit as inclusive.
    l = load(f, [](GgufWriter & w) { w.f32("stt.parakeet.segmenter.scan_block_seconds", 30.0f); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().hparams.scan_block_seconds, 30.0f);
}

// ---- Capabilities, extension check, sessions and runs ----

struct CapabilityCase {
    // Printed with each failure through SCOPED_TRACE, since all the cases run in one loop.
    const char * label;
    // Changes the fixture before anything is written, so tensor shapes and keys follow it
    // together. An empty function leaves the defaults.
    std::function<void(ParakeetFixture &)> setup;
    // Changes metadata alone, after the fixture's own keys are written; the tensors stay as they
    // were.
    KeyEdit keys;
    int32_t sample_rate;
    bool streaming;
    bool translate;
    bool pkst;  // a stream extension "PKST" is taken
    // The same question for the tag PKBS, which belongs to the style with separate left, chunk and
    // right menus.
    bool pkbs;
};

// Checks what a caller can learn from the public interface. Streaming follows from a flag in the
// file or from a chunked style with limited contexts, whereas the accepted stream extension
// depends on the style alone.
TEST(ParakeetLoad, CapabilitiesAndExtensions) {
    const auto chunked = [](int left, int right) {
        // The values are captured by copy, because the returned function is called long after left
        // and right have gone out of scope.
        return [=](ParakeetFixture & f) {
            f.att_context_style = "chunked_limited";
            f.att_context_left = left;
            f.att_context_right = right;
        };
    };
    // The two chunked_limited cases differ only in the left context. With -1 the model no longer
    // reports streaming but still takes the PKST extension, so neither answer may be derived from
    // the other.
    const CapabilityCase cases[] = {
        {"regular", {}, {}, 16000, false, false, false, false},
        {"regular, file says streaming",
         {},
         [](GgufWriter & w) { w.boolean("stt.capability.streaming", true); },
         16000,
         true,
         false,
         false,
         false},
        {"translate flag",
         {},
         [](GgufWriter & w) { w.boolean("stt.capability.translate", true); },
         16000,
         false,
         true,
         false,
         false},
        {"chunked_limited", chunked(70, 13), {}, 16000, true, false, true, false},
        {"chunked_limited, unlimited left", chunked(-1, 13), {}, 16000, false, false, true, false},
        {"chunked_limited_with_rc",
         [](ParakeetFixture & f) {
             f.att_context_style = "chunked_limited_with_rc";
             f.att_context_left = f.att_context_right = 64;
             // All three menus need at least one entry for this style; a file without them is
             // refused in the table below.
             f.att_chunk_left_choices = {70};
             f.att_chunk_chunk_choices = {13};
             f.att_chunk_right_choices = {6};
         },
         {},
         16000,
         true,
         false,
         false,
         true},
        {"the file's own rate",
         [](ParakeetFixture & f) { f.sample_rate = 22050; },
         {},
         22050,
         false,
         false,
         false,
         false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        ParakeetFixture f;
        // Cases without a set-up hold an empty function, which would throw when called.
        if (c.setup) c.setup(f);
        const Loaded l = load(f, c.keys);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        sornak_capabilities caps;
        sornak_capabilities_init(&caps);
        ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, c.sample_rate);
        EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps.streaming, c.streaming);
        EXPECT_EQ(caps.translate, c.translate);
        EXPECT_FALSE(caps.realtime);
        EXPECT_EQ(caps.max_audio_ms, 0);
        // The rate reported to callers must be the one the front end works with, or audio
        // resampled to it would be misread. The 22050 Hz case would expose a fixed 16000 in either
        // place.
        EXPECT_EQ(l.m().frontend->config().sample_rate, c.sample_rate);
        const sornak_model * m = l.model.get();
        EXPECT_EQ(sornak_model_accepts_ext_kind(m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST), c.pkst);
        EXPECT_EQ(sornak_model_accepts_ext_kind(m, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKBS), c.pkbs);
        // A tag is accepted together with its kind. The same tags must be refused for runs and for
        // diarization, even by a model that takes them for streams.
        EXPECT_FALSE(sornak_model_accepts_ext_kind(m, SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_PKST));
        EXPECT_FALSE(sornak_model_accepts_ext_kind(m, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_PKBS));
    }
}

// Neither the variant nor the languages may be built in: the test uses a variant other than the
// fixture's default and a list of its own.
TEST(ParakeetLoad, VariantAndLanguagesComeFromTheFile) {
    ParakeetFixture f;
    f.variant = "tdt-0.6b-v3";
    const Loaded l = load(f, [](GgufWriter & w) { w.strs("general.languages", {"en", "de", "fr"}); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.model->variant, "tdt-0.6b-v3");
    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    // Asserted, because the next line reads the third entry.
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[2], "fr");
}

// Runs a session through the dispatch of a run call. Silence is used as audio, since the choice of
// path depends on the length and the parameters, not on what is recognised. The path is seen from
// the log and the diarizer's state.
TEST(ParakeetLoad, SessionsAndRunDispatch) {
    ParakeetFixture f;
    f.has_vad = true;
    f.embedded_diarizer = true;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);

    sornak_session_params sp;
    sornak_session_params_init(&sp);
    // The thread count and the cache type are set explicitly so that the checks below show them
    // arriving in the session.
    sp.n_threads = 3;
    sp.kv_type = SORNAK_KV_F16;
    sornak_session * s = nullptr;
    ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &s), SORNAK_STATUS_OK);
    // Declared after l, so the session is destroyed before the model it points to.
    std::unique_ptr<sornak_session, test::SessionFree> session(s);
    // The cast shows that the public call created this architecture's session type, and it gives
    // access to the diarizer's state further down.
    auto * ps = dynamic_cast<ParakeetSession *>(s);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->model, l.model.get());
    EXPECT_EQ(ps->n_threads, 3);
    EXPECT_EQ(ps->kv_type, SORNAK_KV_F16);

    // A model of another architecture is refused by the hook.
    auto scripted = test::load_scripted_model();
    // The hook is called directly with a model it does not own. It must report the error and leave
    // the output pointer null, so that a caller has nothing to free.
    sornak_session * other = nullptr;
    EXPECT_EQ(init_context(scripted.get(), &sp, &other), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);

    // 31 seconds at 16 kHz, one second more than a segment. Both early refusals below are about
    // the arguments: no samples, and a null pointer with a positive count.
    std::vector<float> pcm(16000 * 31, 0.0f);
    EXPECT_EQ(run(s, pcm.data(), 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(s, nullptr, 10, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);

    // With diarization on, the multi-talker path takes the run before the long-form path could:
    // the embedded diarizer hears the whole recording.
    sornak_run_params rp;
    sornak_run_params_init(&rp);
    rp.diarize = SORNAK_TOGGLE_ON;
    test::LogCapture capture;
    // The status is not looked at here; what matters is which path took the audio.
    run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    // 31 seconds give 3100 feature frames of 10 ms. Eight of them make one output frame, and 3100
    // / 8 = 387.5 is rounded up to 388, so the last partial frame counts too.
    EXPECT_EQ(ps->diarizer_stream.cache.out_frames, (31 * 100 + 7) / 8);  // 80 ms frames
    for (const auto & line : capture.lines) EXPECT_EQ(line.find("long-form"), std::string::npos) << line;

    // Past one segment's worth of audio the long-form path takes the run.
    capture.lines.clear();
    EXPECT_EQ(run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    EXPECT_TRUE(capture.contains("parakeet long-form: "));

    // Exactly one segment's worth of audio is one utterance.
    capture.lines.clear();
    // 30 * 16000 = 480000 samples are still a single utterance, so the long-form path starts
    // strictly above the limit. The same buffer is used with a shorter count.
    run(s, pcm.data(), 30 * 16000, nullptr);
    for (const auto & line : capture.lines) EXPECT_EQ(line.find("long-form"), std::string::npos) << line;
}

// ---- Refusals ----

struct Mutation {
    // Names the case in a failure, as the loop below handles the whole table in one test.
    const char * label;
    // Shapes the fixture before writing. Used when the broken value must come with tensors that
    // fit it, so that no other check fails first.
    std::function<void(ParakeetFixture &)> setup;
    // Edits keys after the fixture has written them, so a key can contradict the tensors or be
    // removed.
    KeyEdit keys;
    // Called for the fixture's tensors before they are written; it may change the type or shape,
    // and returning false leaves the tensor out.
    std::function<bool(FixtureTensor &)> tensors;
    sornak_status status;
    const char * message;  // a logged line ends with it; null: none checked
};

// The fixture has a TDT head already, so there is nothing to do. The name keeps the table readable
// next to rnnt and ctc.
void tdt(ParakeetFixture &) {}
void rnnt(ParakeetFixture & f) { f.head = ParakeetHead::kRnnt; }
void ctc(ParakeetFixture & f) { f.head = ParakeetHead::kCtc; }
void prompt(ParakeetFixture & f) { f.num_prompts = 2; }
void vad(ParakeetFixture & f) { f.has_vad = true; }
void diarizer(ParakeetFixture & f) { f.embedded_diarizer = true; }
// The second feed-forward matrix has rows of d_ff weights. At 256 a row is one whole K-quant
// super-block, so the fixture can write it as Q2_K and the type check, not the writer, is what
// rejects it.
void wide_ff(ParakeetFixture & f) { f.d_ff = 256; }

// The status of a file that breaks the format's rules. One case expects another status: a
// tokenizer model that is well formed but not supported.
constexpr sornak_status kBad = SORNAK_STATUS_GGUF_LOAD_ERROR;

// Each case damages a file that would otherwise load and expects a status, no model and, in most
// cases, an exact message. The message matters because many faults share one status: without it a
// case could pass on the wrong check. When an error text changes, the matching entry has to change
// with it.
TEST(ParakeetLoad, BrokenFilesAreRefused) {
    // The sizes in the messages follow from the fixture. With d_model 32 and d_ff 64, a position
    // bias is 8 wide for each of 4 heads, and the prompt input is 32 + 2 = 34 for two prompts. The
    // pre-encode input is 2 columns * 8 channels = 16, and the joint has 17 + 5 = 22 outputs. Key
    // types are exact: an int32 is refused where a uint32 is expected, even when the value would
    // fit.
    const Mutation cases[] = {
        // Encoder keys.
        {"d_model missing",
         tdt,
         drop_key("stt.parakeet.encoder.d_model"),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"d_model as int32",
         tdt,
         set_i32("stt.parakeet.encoder.d_model", 32),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"use_bias as uint32",
         tdt,
         set_u32("stt.parakeet.encoder.use_bias", 1),
         {},
         kBad,
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"context menu of odd length",
         tdt,
         set_i32s("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 3}),
         {},
         kBad,
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"empty context menu",
         tdt,
         set_i32s("stt.parakeet.encoder.att_context_size_choices", {}),
         {},
         kBad,
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"context menu disagrees",
         tdt,
         set_i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13}),
         {},
         kBad,
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
         "inconsistent"},
        {"context menu of strings",
         tdt,
         [](GgufWriter & w) { w.strs("stt.parakeet.encoder.att_context_size_choices", {"a"}); },
         {},
         kBad,
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk menu of floats",
         tdt,
         [](GgufWriter & w) { w.f32s("stt.parakeet.encoder.att_chunk_left_choices", {1.0f}); },
         {},
         kBad,
         "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
        {"unknown attention style",
         tdt,
         set_str("stt.parakeet.encoder.att_context_style", "chunked"),
         {},
         kBad,
         "parakeet: unsupported att_context_style \"chunked\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"buffered style without menus",
         tdt,
         set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc"),
         {},
         kBad,
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
         "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
        // Would make a chunk mask of zero-frame chunks.
        {"chunked_limited with unlimited right context",
         [](ParakeetFixture & f) {
             f.att_context_style = "chunked_limited";
             // The right context is left at the fixture's -1, which is the value the message
             // reports.
             f.att_context_left = 70;
         },
         {},
         {},
         kBad,
         "parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got -1)"},
        {"unknown conv norm",
         tdt,
         set_str("stt.parakeet.encoder.conv_norm_type", "group_norm"),
         {},
         kBad,
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"streaming key as uint32",
         tdt,
         set_u32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2),
         {},
         kBad,
         "parakeet: optional KV \"stt.parakeet.encoder.streaming.drop_extra_pre_encoded\" has wrong type"},
        {"heads do not divide d_model",
         tdt,
         set_u32("stt.parakeet.encoder.n_heads", 5),
         {},
         kBad,
         "parakeet: encoder d_model (32) not divisible by n_heads (5)"},
        {"no layers",
         tdt,
         set_u32("stt.parakeet.encoder.n_layers", 0),
         {},
         kBad,
         "parakeet: encoder hparams must be positive"},
        {"unknown length masking",
         tdt,
         set_str("stt.parakeet.encoder.length_masking", "full"),
         {},
         kBad,
         "parakeet: unsupported encoder.length_masking \"full\""},
        {"length masking needs regular attention",
         [](ParakeetFixture & f) {
             // The chunked contexts are valid by themselves, as the capability cases show, so the
             // refusal comes from combining them with length masking.
             f.att_context_style = "chunked_limited";
             f.att_context_left = 70;
             f.att_context_right = 13;
             f.length_masking = "kestrel";
         },
         {},
         {},
         kBad,
         "parakeet: kestrel masking / VAD head require regular attention"},
        // Head keys.
        {"unknown head",
         tdt,
         set_str("stt.parakeet.head_kind", "ctc2"),
         {},
         kBad,
         "parakeet: unsupported head_kind \"ctc2\" (allowed: tdt, rnnt, ctc)"},
        {"predictor hidden missing",
         tdt,
         drop_key("stt.parakeet.predictor.hidden"),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.predictor.hidden\" missing or wrong type"},
        {"joint activation missing",
         rnnt,
         drop_key("stt.parakeet.joint.activation"),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {"predictor vocabulary of one",
         tdt,
         set_u32("stt.parakeet.predictor.vocab", 1),
         {},
         kBad,
         "parakeet: predictor hparams must be positive"},
        {"unknown joint activation",
         tdt,
         set_str("stt.parakeet.joint.activation", "gelu"),
         {},
         kBad,
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"RNN-T with duration outputs",
         rnnt,
         set_u32("stt.parakeet.joint.num_extra_outputs", 5),
         {},
         kBad,
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        {"durations missing",
         tdt,
         drop_key("stt.parakeet.tdt.durations"),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"durations empty",
         tdt,
         set_i32s("stt.parakeet.tdt.durations", {}),
         {},
         kBad,
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"durations and extra outputs differ",
         tdt,
         set_i32s("stt.parakeet.tdt.durations", {0, 1}),
         {},
         kBad,
         "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (5)"},
        {"negative duration",
         tdt,
         set_i32s("stt.parakeet.tdt.durations", {0, 1, 2, -3, 4}),
         {},
         kBad,
         "parakeet: stt.parakeet.tdt.durations contains negative value -3"},
        {"max_symbols as int32",
         tdt,
         set_i32("stt.parakeet.tdt.max_symbols", 5),
         {},
         kBad,
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"unknown symbol budget",
         tdt,
         set_str("stt.parakeet.tdt.symbol_budget", "all"),
         {},
         kBad,
         "parakeet: unsupported tdt.symbol_budget \"all\""},
        {"global budget without TDT",
         rnnt,
         set_str("stt.parakeet.tdt.symbol_budget", "global"),
         {},
         kBad,
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        // Front end.
        {"front end type missing",
         tdt,
         drop_key("stt.frontend.type"),
         {},
         kBad,
         "parakeet: required KV \"stt.frontend.type\" missing or wrong type"},
        {"dither as uint32",
         tdt,
         set_u32("stt.frontend.dither", 0),
         {},
         kBad,
         "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no mel bands",
         tdt,
         set_u32("stt.frontend.num_mels", 0),
         {},
         kBad,
         "parakeet: frontend dimensions must be positive"},
        {"window longer than the FFT",
         tdt,
         set_u32("stt.frontend.win_length", 1024),
         {},
         kBad,
         "parakeet: frontend win_length (1024) > n_fft (512)"},
        {"empty band",
         tdt,
         set_f32("stt.frontend.f_min", 9000.0f),
         {},
         kBad,
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {"negative dither",
         tdt,
         set_f32("stt.frontend.dither", -1.0f),
         {},
         kBad,
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"not a mel front end",
         tdt,
         set_str("stt.frontend.type", "fbank"),
         {},
         kBad,
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"hamming window",
         tdt,
         set_str("stt.frontend.window", "hamming"),
         {},
         kBad,
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"per-utterance normalisation",
         tdt,
         set_str("stt.frontend.normalize", "per_utterance"),
         {},
         kBad,
         "parakeet: unsupported frontend normalize \"per_utterance\" (only \"per_feature\" and \"none\" are "
         "implemented)"},
        {"FFT not a power of two",
         [](ParakeetFixture & f) { f.n_fft = 400; },
         {},
         {},
         kBad,
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // The rate the capabilities report must carry the file's mel band.
        {"band above the Nyquist frequency",
         [](ParakeetFixture & f) { f.sample_rate = 8000; },
         {},
         {},
         kBad,
         "parakeet: frontend f_max (8000.000000) is above the Nyquist frequency of sample_rate 8000"},
        // Prompt.
        {"prompt locales missing",
         prompt,
         drop_key("stt.parakeet.prompt.dictionary.locales"),
         {},
         kBad,
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt locales of ints",
         prompt,
         set_i32s("stt.parakeet.prompt.dictionary.locales", {1}),
         {},
         kBad,
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"prompt indices missing",
         prompt,
         drop_key("stt.parakeet.prompt.dictionary.indices"),
         {},
         kBad,
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"prompt indices of strings",
         prompt,
         [](GgufWriter & w) { w.strs("stt.parakeet.prompt.dictionary.indices", {"0"}); },
         {},
         kBad,
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"prompt dictionary lengths differ",
         prompt,
         set_i32s("stt.parakeet.prompt.dictionary.indices", {0}),
         {},
         kBad,
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {"prompt activation",
         prompt,
         set_str("stt.parakeet.prompt.activation", "gelu"),
         {},
         kBad,
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt hidden zero",
         prompt,
         set_u32("stt.parakeet.prompt.hidden", 0),
         {},
         kBad,
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index out of range",
         prompt,
         set_i32s("stt.parakeet.prompt.dictionary.indices", {0, 2}),
         {},
         kBad,
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"prompt auto id out of range",
         prompt,
         set_u32("stt.parakeet.prompt.auto_id", 2),
         {},
         kBad,
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        {"prompt auto id as int32",
         prompt,
         set_i32("stt.parakeet.prompt.auto_id", 0),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.prompt.auto_id\" missing or wrong type"},
        // VAD head.
        {"VAD kernel even",
         vad,
         set_u32("stt.parakeet.vad.context_kernel", 4),
         {},
         kBad,
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {"scan block shorter than a segment",
         vad,
         set_f32("stt.parakeet.segmenter.scan_block_seconds", 29.0f),
         {},
         kBad,
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {"VAD threshold missing",
         vad,
         drop_key("stt.parakeet.vad.speech_threshold"),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.vad.speech_threshold\" missing or wrong type"},
        // Speaker kernels.
        {"speaker kernel type missing",
         tdt,
         set_i32s("stt.parakeet.encoder.spk_kernel_layers", {1}),
         {},
         kBad,
         "parakeet: required KV \"stt.parakeet.encoder.spk_kernel_type\" missing or wrong type"},
        {"speaker kernel layer 1",
         [](ParakeetFixture & f) { f.spk_kernel_layers = {0}; },
         set_i32s("stt.parakeet.encoder.spk_kernel_layers", {1}),
         {},
         kBad,
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"speaker kernel type",
         [](ParakeetFixture & f) { f.spk_kernel_layers = {0}; },
         set_str("stt.parakeet.encoder.spk_kernel_type", "conv"),
         {},
         kBad,
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"speaker kernel layers of floats",
         tdt,
         [](GgufWriter & w) { w.f32s("stt.parakeet.encoder.spk_kernel_layers", {0.0f}); },
         {},
         kBad,
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        // Core keys.
        {"capability flag as uint32",
         tdt,
         set_u32("stt.capability.translate", 1),
         {},
         kBad,
         "parakeet: KV stt.capability.translate has wrong type (expected bool)"},
        {"languages of ints",
         tdt,
         set_i32s("general.languages", {1}),
         {},
         kBad,
         "parakeet: KV general.languages has wrong type (expected an array of strings)"},
        {"no vocabulary",
         tdt,
         drop_key("tokenizer.ggml.tokens"),
         {},
         kBad,
         "parakeet: tokenizer.ggml.tokens is missing, empty or not an array of strings"},
        {"unknown tokenizer model",
         tdt,
         set_str("tokenizer.ggml.model", "wordpiece"),
         {},
         SORNAK_STATUS_NOT_IMPLEMENTED,
         "parakeet: tokenizer.ggml.model \"wordpiece\" is not a known tokenizer model"},
        // Tensors.
        {"block tensor missing",
         tdt,
         {},
         drop_tensor("enc.blocks.1.attn.linear_q.weight"),
         kBad,
         "parakeet: missing tensor \"enc.blocks.1.attn.linear_q.weight\""},
        {"vector stored as F16",
         tdt,
         {},
         retype("enc.blocks.0.norm_ff1.weight", GGML_TYPE_F16),
         kBad,
         "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, got f16"},
        {"conv stored as BF16",
         tdt,
         {},
         retype("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16),
         kBad,
         "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got "
         "bf16"},
        {"matrix of a type outside the set",
         wide_ff,
         {},
         retype("enc.blocks.0.ff1.linear2.weight", GGML_TYPE_Q2_K),
         kBad,
         "parakeet: tensor \"enc.blocks.0.ff1.linear2.weight\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q2_K"},
        {"pre-encode output too wide",
         tdt,
         {},
         reshape("enc.pre_encode.out.weight", {24, 32}),
         kBad,
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=16, got 24"},
        {"position bias of the wrong shape",
         tdt,
         {},
         reshape("enc.blocks.0.attn.pos_bias_u", {32}),
         kBad,
         "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=8, got 32"},
        {"matrix of rank three",
         tdt,
         {},
         reshape("enc.blocks.0.ff1.linear1.weight", {32, 32, 2}),
         kBad,
         "parakeet: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch: expected ne[1]=64, got 32"},
        {"matrix with an extra dimension",
         tdt,
         {},
         reshape("enc.blocks.0.ff1.linear1.weight", {32, 64, 2}),
         kBad,
         "parakeet: tensor \"enc.blocks.0.ff1.linear1.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"running variance missing",
         tdt,
         {},
         drop_tensor("enc.blocks.0.conv.bn.running_var"),
         kBad,
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"block bias missing",
         tdt,
         {},
         drop_tensor("enc.blocks.1.ff2.linear2.bias"),
         kBad,
         "parakeet: missing tensor \"enc.blocks.1.ff2.linear2.bias\""},
        {"CTC weight missing",
         ctc,
         {},
         drop_tensor("head.ctc.weight"),
         kBad,
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"CTC head of one class",
         ctc,
         {},
         reshape("head.ctc.weight", {1, 32, 1}),
         kBad,
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"CTC bias of another size",
         ctc,
         {},
         reshape("head.ctc.bias", {16}),
         kBad,
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=17, got 16"},
        {"LSTM bias missing",
         tdt,
         {},
         drop_tensor("pred.lstm.0.bias"),
         kBad,
         "parakeet: missing tensor \"pred.lstm.0.bias\""},
        {"joint output without durations",
         tdt,
         {},
         reshape("joint.out.weight", {16, 17}),
         kBad,
         "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=22, got 17"},
        {"prompt weight narrow",
         prompt,
         {},
         reshape("prompt.mlp.0.weight", {32, 16}),
         kBad,
         "parakeet: tensor \"prompt.mlp.0.weight\" shape mismatch: expected ne[0]=34, got 32"},
        {"VAD context kernel",
         vad,
         {},
         reshape("vad.ctx.weight", {5, 8, 8}),
         kBad,
         "parakeet: tensor \"vad.ctx.weight\" shape mismatch: expected ne[0]=3, got 5"},
        {"background kernel missing",
         [](ParakeetFixture & f) {
             // The fixture writes a complete background kernel for these settings; the case then
             // removes one of its biases.
             f.spk_kernel_layers = {0};
             f.add_bg_spk_kernel = true;
         },
         {},
         drop_tensor("enc.bg_spk_kernel.0.3.bias"),
         kBad,
         "parakeet: missing tensor \"enc.bg_spk_kernel.0.3.bias\""},
        // Embedded diarizer.
        {"diarizer flag as uint32",
         tdt,
         set_u32("stt.parakeet.diarizer.embedded", 1),
         {},
         kBad,
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"diarizer prefix as uint32",
         diarizer,
         set_u32("stt.parakeet.diarizer.tensor_prefix", 1),
         {},
         kBad,
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
        {"diarizer key missing",
         diarizer,
         drop_key("stt.sortformer.frame_hop"),
         {},
         kBad,
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"diarizer pre-norm transformer",
         diarizer,
         [](GgufWriter & w) { w.boolean("stt.sortformer.transformer.pre_ln", true); },
         {},
         kBad,
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"diarizer heads do not divide",
         diarizer,
         set_u32("stt.sortformer.transformer.n_heads", 3),
         {},
         kBad,
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
        {"diarizer encoder tensor missing",
         diarizer,
         {},
         drop_tensor("sortformer.enc.blocks.0.norm_out.bias"),
         kBad,
         "sortformer: missing conformer tensor sortformer.enc.blocks.0.norm_out.bias"},
        {"diarizer encoder tensor shape",
         diarizer,
         {},
         reshape("sortformer.enc.blocks.0.ff1.linear1.weight", {32, 48}),
         kBad,
         "sortformer: tensor \"sortformer.enc.blocks.0.ff1.linear1.weight\" shape mismatch: expected ne[1]=64, got 48"},
        {"diarizer pre-encode tensor shape",
         diarizer,
         {},
         reshape("sortformer.enc.pre_encode.out.weight", {24, 32}),
         kBad,
         nullptr},
        {"diarizer encoder tensor type",
         diarizer,
         {},
         retype("sortformer.enc.blocks.0.norm_ff1.weight", GGML_TYPE_F16),
         kBad,
         nullptr},
        {"diarizer statistics in F16",
         diarizer,
         {},
         retype("sortformer.enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F16),
         kBad,
         nullptr},
        {"diarizer prefix too long",
         diarizer,
         [](GgufWriter & w) { w.str("stt.parakeet.diarizer.tensor_prefix", std::string(64, 'p')); },
         {},
         kBad,
         "sortformer: tensor prefix of 64 bytes is too long (at most 63)"},
        {"diarizer key of another type",
         diarizer,
         [](GgufWriter & w) { w.str("stt.sortformer.max_speakers", "4"); },
         {},
         kBad,
         "sortformer: KV stt.sortformer.max_speakers has wrong type"},
        {"diarizer head tensor shape",
         diarizer,
         {},
         reshape("sortformer.diar.fc1.weight", {16, 8}),
         kBad,
         "sortformer: tensor sortformer.diar.fc1.weight shape mismatch: have [16,8] want [16,16]"},
        {"diarizer statistics of another size",
         diarizer,
         {},
         reshape("sortformer.enc.blocks.0.conv.bn.running_var", {16}),
         kBad,
         "sortformer: tensor \"sortformer.enc.blocks.0.conv.bn.running_var\" shape mismatch: expected ne[0]=32, got "
         "16"},
        {"diarizer band above the Nyquist frequency",
         [](ParakeetFixture & f) {
             // The recogniser's band is lowered to 6000 Hz, exactly the Nyquist frequency of
             // 12000, so its own front end is accepted. The diarizer's band still ends at 8000 Hz,
             // and the message has to name that value.
             f.embedded_diarizer = true;
             f.sample_rate = 12000;
             f.f_max = 6000.0f;
         },
         {},
         {},
         kBad,
         "parakeet: frontend f_max (8000.000000) is above the Nyquist frequency of sample_rate 12000"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture per case keeps one case's changes out of the next.
        ParakeetFixture f;
        if (c.setup) c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // The checks in this loop do not stop the test, so one run reports every case that fails.
        EXPECT_EQ(l.status, c.status);
        // No partly loaded model may be handed out with an error status.
        EXPECT_EQ(l.model, nullptr);
        // Cases with a null message settle for the status and the missing model.
        if (c.message) {
            // The number 3 opens the captured line of a refusal. The whole log is printed on a
            // failure, which shows the message that was given instead.
            EXPECT_TRUE(l.logged(std::string("3 ") + c.message)) << "log:\n" << ::testing::PrintToString(l.log);
        }
    }
}

}  // namespace
}  // namespace sornak::parakeet
