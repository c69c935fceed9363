// Loading granite_speech_nar model files through the public load call: hyper-parameters,
// capabilities and context geometry, the folded batch norms against numpy, session set-up, and one
// refusal per broken key or tensor, among them the mended ones (a zero downsample rate, the
// geometry the graphs rely on, a file whose runs could only ever give empty text, BPE classes past
// the vocabulary).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/granite_nar/model.h"
#include "model/arch_descriptors.h"
#include "support/gguf_edits.h"
#include "support/granite_nar_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::granite_nar {
namespace {

using test::GgufWriter;
using test::GraniteNarFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<GraniteNarModel>;

// Writes the fixture as a model file with the given edits and loads it. Without edits the file is
// the fixture's own. On failure the status and log stay readable, but there is no model, so tests
// assert the status before calling m().
Loaded load(const GraniteNarFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<GraniteNarModel>(f, "nar.gguf", keys, tensors);
}

TEST(GraniteNarLoad, DefaultFileLoadsWithItsCapabilitiesAndGeometry) {
    const GraniteNarFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const GraniteNarModel & m = l.m();
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8);
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_FLOAT_EQ(m.frontend->config().f_max, 8000.0f);
    EXPECT_FLOAT_EQ(m.frontend->config().pre_emphasis, 0.0f);

    const GraniteNarHparams & hp = m.hparams;
    // The end-of-text id isn't a literal here: it is looked up in the fixture's tokenizer, so the
    // check holds if the vocabulary is reordered.
    EXPECT_EQ(hp.eos_id, GraniteNarFixture::id("<|end_of_text|>"));
    EXPECT_EQ(hp.layer_indices, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(hp.bpe_output_dim, f.bpe_output_dim());
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_TRUE(hp.prj_attn_bias && hp.prj_mlp_bias && hp.scale_projected_embeddings && hp.dec_tie_word_embeddings);
    EXPECT_TRUE(hp.ctc_chars.empty());
    EXPECT_EQ(m.weights.enc_blocks.size(), 3u);
    // One layer norm for each captured encoder layer, matching the two entries of layer_indices.
    EXPECT_EQ(m.weights.layer_norm_w.size(), 2u);
    EXPECT_EQ(m.weights.prj_blocks.size(), 2u);
    EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
    EXPECT_EQ(m.decoder.blocks.size(), 2u);
    EXPECT_NE(m.decoder.blocks[0].gate_up, nullptr);
    EXPECT_EQ(m.decoder.head, nullptr);  // the embedding is the head
    EXPECT_FLOAT_EQ(m.decoder.hp.attn_scale, 0.25f);
    EXPECT_FLOAT_EQ(m.decoder.hp.embed_scale, 2.0f);

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // The 3840 positions left after the 256 hold 1920 windows of two tokens. Each window covers 4
    // encoder frames, and each frame two hops of 160 samples, so 1920 × 1280 samples at 16 kHz
    // make 153.6 s.
    EXPECT_EQ(caps.max_audio_ms, 153600);  // 4 × 160 × ⌊(4096 − 256) / 2⌋ × 2000 / 16000
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 4096);
    EXPECT_EQ(m.budget.reserved_positions, 0);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    // This is the audio time behind one projector token: a window of 4 encoder frames gives 2
    // tokens, so each stands for 2 frames of 20 ms.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 40.0);  // (4 / 2) × 2 × 160 × 1000 / 16000
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 8 * 2 * 2);
}

TEST(GraniteNarLoad, OptionalKeysTakeTheirDefaults) {
    {
        GraniteNarFixture f;
        f.variant = "granite-nar-1b";
        // An empty list makes the fixture leave the key out, which differs from writing an empty
        // array: the missing key takes the default of -1, while an empty array is refused further
        // below.
        f.layer_indices = {};  // not written: the last block alone
        f.write_blank_id = false;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().variant, "granite-nar-1b");
        EXPECT_EQ(l.m().hparams.layer_indices, std::vector<int32_t>{-1});
        EXPECT_EQ(l.m().hparams.bpe_blank_id, 0);
        // A missing blank id is logged with the wording of a required key, yet the load succeeds
        // and the id falls back to 0. The message alone is therefore no proof of a refused file.
        EXPECT_TRUE(
            l.logged("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
    }
    struct Case {
        int max_position;
        int64_t max_audio_ms;
    };
    // 256 positions are held back, so 256 leaves nothing and 257 leaves one, too few for a window
    // of two tokens. 258 fits one window: 4 frames of 20 ms, or 80 ms. 1280 leaves 1024 positions,
    // 512 windows and 40960 ms.
    for (const Case c : {Case{256, 0}, Case{257, 0}, Case{258, 80}, Case{1280, 40960}}) {
        SCOPED_TRACE(c.max_position);
        GraniteNarFixture f;
        f.max_position = c.max_position;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().caps.max_audio_ms, c.max_audio_ms);
    }
    // The formulas' three queries without a rate, and none with a rate above the block.
    GraniteNarHparams hp;
    hp.prj_block_size = 6;
    EXPECT_EQ(budget_queries(hp), 3);
    // A rate of 7 over a block of 6 rounds down to no query at all. The audio limit must then be
    // 0, because its formula divides by the number of queries.
    hp.prj_downsample_rate = 7;
    EXPECT_EQ(budget_queries(hp), 0);
    EXPECT_EQ(max_audio_ms(hp), 0);
}

// At inference a batch norm is (x - mean) × weight / sqrt(var + 1e-5) + bias, which is linear in
// x, so the loader can store one scale and one shift per channel. With weight 2, variance 4, mean
// 1 and bias 0.5, the scale is about 1 and the shift about -0.5.
TEST(GraniteNarLoad, BatchNormsAreFoldedIntoScaleAndShift) {
    const GraniteNarFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    std::map<std::string, test::Array> in;
    std::string script;
    for (int b = 0; b < 3; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".conv_bn.";
        // Input names start with the block number, as in 0weight, so the three blocks share one
        // script without clashing. Each array has 32 channels, twice the encoder's width of 16.
        for (const char * s : {"weight", "bias", "running_mean", "running_var"})
            in[std::to_string(b) + s] = {{32}, f.values(p + s)};
        const std::string n = std::to_string(b);
        script += "g, be, mu, var = (inputs['" + n + "weight'], inputs['" + n + "bias'], inputs['" + n +
                  "running_mean'], inputs['" + n +
                  "running_var'])\n"
                  "outputs['scale" +
                  n +
                  "'] = g / np.sqrt(var + 1e-5)\n"
                  "outputs['shift" +
                  n + "'] = be - mu * g / np.sqrt(var + 1e-5)\n";
    }
    const auto want = test::run_numpy(script, in);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const EncoderBlock & e = l.m().weights.enc_blocks[static_cast<size_t>(b)];
        ASSERT_NE(e.bn_scale, nullptr);
        std::vector<float> scale(32), shift(32);
        // The folded tensors live in a backend buffer, so their values are copied out through the
        // backend; offset and size are in bytes. The pointer was asserted first, since a block
        // that wasn't folded has nothing to read.
        ggml_backend_tensor_get(e.bn_scale, scale.data(), 0, sizeof(float) * 32);
        ggml_backend_tensor_get(e.bn_shift, shift.data(), 0, sizeof(float) * 32);
        test::expect_close(scale, want.at("scale" + std::to_string(b)).data, 1e-6f, 1e-5f, "scale");
        test::expect_close(shift, want.at("shift" + std::to_string(b)).data, 1e-6f, 1e-5f, "shift");
    }
}

TEST(GraniteNarLoad, SessionsFollowTheFlashSwitches) {
    const Loaded l = load(GraniteNarFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    struct Case {
        const char * var;
        bool decoder_flash;
    };
    // The null variable is the default case: the decoder uses flash attention. With the switch set
    // it must not. The encoder stays off flash in both, and the model is the same, so the choice
    // belongs to the session.
    for (const Case c : {Case{nullptr, true}, Case{"SORNAK_NO_FLASH", false}}) {
        SCOPED_TRACE(c.var ? c.var : "none");
        if (c.var) setenv(c.var, "1", 1);
        const auto session = test::small_session(l.model.get(), 64);
        // The variable is removed straight after the session is made and before the assertion,
        // which could return early and leave the switch set for later tests in this process.
        if (c.var) unsetenv(c.var);
        ASSERT_NE(session, nullptr);
        const auto & s = *dynamic_cast<const GraniteNarSession *>(session.get());
        EXPECT_EQ(s.flash_decoder, c.decoder_flash);
        EXPECT_FALSE(s.flash_encoder);
        EXPECT_EQ(s.n_ctx, 64);
    }
    // Another architecture's model is refused.
    sornak_session * out = nullptr;
    // A plain base model isn't of this architecture's type. The call has to notice that and leave
    // the output pointer null, so the caller has nothing to free.
    sornak_model other;
    EXPECT_EQ(init_context(&other, nullptr, &out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

// One broken file and the message its refusal must log. A change alters the fixture before it is
// written, so the tensors follow it; the key and tensor edits alter one part alone and leave the
// rest as it was. Choose by whether the fault is the value itself or a disagreement between parts.
struct Refusal {
    const char * what;
    std::function<void(GraniteNarFixture &)> change;
    KeyEdit keys;
    TensorEdit tensors;
    std::string message;
};

TEST(GraniteNarLoad, BrokenFilesAreRefusedWithTheirMessage) {
    // The default BPE head has one class more than the vocabulary has tokens, the extra one being
    // the blank. Sizes in the messages are built from the tokenizer, so the table survives a
    // change of vocabulary.
    const int v = GraniteNarFixture::tokenizer().size();
    const std::string vocab = std::to_string(v), bpe = std::to_string(v + 1);
    const std::vector<Refusal> cases = {
        {"a required key missing",
         {},
         drop_key("stt.granite_nar.encoder.hidden"),
         {},
         "granite_nar: required KV \"stt.granite_nar.encoder.hidden\" missing or wrong type"},
        {"a required key of another type",
         {},
         set_f32("stt.granite_nar.text.n_layers", 2.0f),
         {},
         "granite_nar: required KV \"stt.granite_nar.text.n_layers\" missing or wrong type"},
        {"an optional key of another type",
         {},
         set_u32("stt.granite_nar.projector.attn_bias", 1),
         {},
         "granite_nar: optional KV \"stt.granite_nar.projector.attn_bias\" has wrong type"},
        {"layer indices not INT32",
         {},
         set_str("stt.granite_nar.encoder.layer_indices", "1"),
         {},
         "granite_nar: encoder.layer_indices wrong type"},
        {"ctc characters not strings",
         {},
         set_u32("stt.granite_nar.ctc_chars", 3),
         {},
         "granite_nar: ctc_chars wrong type"},
        {"a capture count the projector does not take",
         {},
         set_u32("stt.granite_nar.projector.num_encoder_layers", 3),
         {},
         "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {"a projector width the decoder does not take",
         {},
         set_u32("stt.granite_nar.projector.llm_dim", 16),
         {},
         "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
        {"a vocabulary size the tokenizer does not have",
         {},
         set_u32("stt.granite_nar.text.vocab_size", static_cast<uint32_t>(v - 1)),
         {},
         "granite_nar: tokenizer vocab (" + vocab + ") != dec_vocab_size (" + std::to_string(v - 1) + ")"},
        {"a zero downsample rate",
         {},
         set_u32("stt.granite_nar.projector.downsample_rate", 0),
         {},
         "granite_nar: projector.downsample_rate (0) must be positive"},
        {"a block the rate does not divide",
         {},
         set_u32("stt.granite_nar.projector.downsample_rate", 3),
         {},
         "granite_nar: projector.block_size (4) is not a multiple of downsample_rate (3)"},
        {"no BPE head",
         {},
         set_u32("stt.granite_nar.encoder.bpe_output_dim", 0),
         {},
         "granite_nar: encoder.bpe_output_dim (0) and bpe_pool_window (2) must be positive"},
        {"no BPE window",
         {},
         set_u32("stt.granite_nar.encoder.bpe_pool_window", 0),
         {},
         "granite_nar: encoder.bpe_output_dim (" + bpe + ") and bpe_pool_window (0) must be positive"},
        {"a one-block encoder",
         [](GraniteNarFixture & f) { f.enc_n_layers = 1; },
         {},
         {},
         "granite_nar: encoder.n_layers (1) leaves no block for the CTC head"},
        {"stacked rows the front end does not make",
         {},
         set_u32("stt.frontend.num_mels", 10),
         {},
         "granite_nar: encoder.input_dim (16) != 2 * stt.frontend.num_mels (10)"},
        {"captured layers of another width",
         {},
         set_u32("stt.granite_nar.projector.encoder_dim", 8),
         {},
         "granite_nar: projector.encoder_dim (8) != encoder.hidden (16)"},
        {"an even kernel",
         [](GraniteNarFixture & f) { f.enc_conv_kernel = 4; },
         {},
         {},
         "granite_nar: encoder.conv_kernel_size (4) is even"},
        {"blocks longer than the relative table",
         {},
         set_u32("stt.granite_nar.encoder.context_size", 8),
         {},
         "granite_nar: encoder.context_size (8) - 1 > max_pos_emb (6)"},
        {"no captures",
         {},
         set_i32s("stt.granite_nar.encoder.layer_indices", {}),
         {},
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (0)"},
        {"BPE classes past the vocabulary: a blank amid the classes",
         {},
         set_u32("stt.granite_nar.encoder.bpe_blank_id", 5),
         {},
         "granite_nar: encoder.bpe_output_dim (" + bpe + ") gives token ids past text.vocab_size (" + vocab + ")"},
        {"BPE classes past the vocabulary: one class more before a last blank",
         {},
         [v](GgufWriter & w) {
             // The blank moves to the last class, v + 1, which leaves classes 0 to v as tokens.
             // Class v is one past the vocabulary's last id, v - 1. In the case before, blank 5
             // among v + 1 classes likewise leaves class v without a token.
             w.u32("stt.granite_nar.encoder.bpe_output_dim", static_cast<uint32_t>(v + 2));
             w.u32("stt.granite_nar.encoder.bpe_blank_id", static_cast<uint32_t>(v + 1));
         },
         {},
         "granite_nar: encoder.bpe_output_dim (" + std::to_string(v + 2) + ") gives token ids past text.vocab_size (" +
             vocab + ")"},
        {"a tensor missing",
         {},
         {},
         drop_tensor("enc.blocks.1.conv_bn.running_var"),
         "enc.blocks.1.conv_bn.running_var"},
        {"a tensor of another shape", {}, {}, reshape("prj.query", {16, 3, 1}), "prj.query"},
        {"a norm of another type", {}, {}, retype("dec.output_norm.weight", GGML_TYPE_F16), "dec.output_norm.weight"},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        // Most cases have no fixture change, and calling an empty std::function throws, hence the
        // test.
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused file must leave no model handle behind, whether the fault was found in the
        // keys or later among the tensors.
        EXPECT_EQ(l.model, nullptr);
        // The expected text may be a part of the logged line: the tensor cases give just the
        // tensor's name, so the wording around it is free to change.
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

}  // namespace
}  // namespace sornak::granite_nar
