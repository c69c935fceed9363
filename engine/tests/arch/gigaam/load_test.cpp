// Loading: both head kinds through the public entry with a session, what the load keeps (sizes,
// capabilities, variant, front-end tables, host decoder copies of any stored type), and a table
// of broken files that are refused with status 4 and a message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/gigaam/loaded_gigaam.h"
#include "model/arch_descriptors.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

using Model = gigaam::GigaamModel;

// Writes small model files and loads them through the same helper. A GigaamFixture describes a
// valid file, and load_fixture() lets a test change its tensors while they are written and its
// keys afterwards. The early tests load good files and compare the model's sizes, tables and
// decoder copies with the fixture; the table of Broken cases spoils one thing at a time and
// expects a refusal with a given message. The last test looks at the architecture's operation
// table.
LoadedModel<Model> load_fixture(const GigaamFixture & f, const std::function<void(GgufWriter &)> & edit = {},
                                const GigaamFixture::TensorEdit & tensors = {}) {
    return load_written<Model>(
        [&](GgufWriter & w) {
            // The fixture writes the complete valid file first, so that edit can then overwrite or
            // remove keys that already exist.
            f.fill(w, tensors);
            // An empty std::function throws when called, and most callers that change only tensors
            // or the head leave this one out.
            if (edit) edit(w);
        },
        "gigaam.gguf");
}

GigaamFixture ctc_fixture() {
    GigaamFixture f;
    f.head = GigaamHeadKind::kCtc;
    return f;
}

TEST(GigaamLoadTest, BothHeadsLoadOpenASessionAndKeepTheirSizes) {
    for (const GigaamHeadKind head : {GigaamHeadKind::kRnnt, GigaamHeadKind::kCtc}) {
        GigaamFixture f;
        f.head = head;
        f.n_layers = 2;
        const LoadedGigaam g(f);
        ASSERT_TRUE(g.ok());
        const Model & m = g.m();
        const gigaam::GigaamHparams & hp = m.hparams;
        EXPECT_EQ(hp.head_kind, head == GigaamHeadKind::kCtc ? gigaam::kHeadCtc : gigaam::kHeadRnnt);
        EXPECT_EQ(hp.n_layers, 2);
        EXPECT_EQ(m.weights.blocks.size(), 2u);
        EXPECT_FALSE(hp.center);
        EXPECT_EQ(m.variant, "gigaam-v3-e2e-rnnt");  // whatever the head
        EXPECT_STREQ(sornak_model_backend(g.model.get()), "CPU");

        // The struct is initialised before the query fills it in.
        sornak_capabilities caps;
        sornak_capabilities_init(&caps);
        ASSERT_EQ(sornak_model_get_capabilities(g.model.get(), &caps), SORNAK_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_TOKEN);
        EXPECT_FALSE(caps.translate);
        EXPECT_EQ(caps.max_audio_ms, 0);
        // Looks at the low four bits only: bits 2 and 3 must be set, bits 0 and 1 clear. Higher
        // bits are free to change.
        EXPECT_EQ(m.features & 0xF, 0xC);

        const size_t v = static_cast<size_t>(f.n_classes()), d = static_cast<size_t>(f.d_model);
        // Only the decoder tables of the file's own head are filled; those of the other head must
        // stay empty. With 9 classes and a width of 16 the CTC matrix has 144 values.
        if (head == GigaamHeadKind::kCtc) {
            EXPECT_EQ(hp.head_n_classes, f.n_classes());
            EXPECT_EQ(m.decoder.ctc_w.size(), v * d);
            EXPECT_TRUE(m.decoder.embed.empty());
            EXPECT_TRUE(m.decoder.lstm.empty());
        } else {
            const size_t h = static_cast<size_t>(f.pred_hidden), j = static_cast<size_t>(f.joint_hidden);
            EXPECT_EQ(hp.joint_n_classes, f.n_classes());
            EXPECT_EQ(m.decoder.embed.size(), v * h);
            ASSERT_EQ(m.decoder.lstm.size(), 1u);
            EXPECT_EQ(m.decoder.lstm[0].wx.size(), 4 * h * h);
            EXPECT_EQ(m.decoder.joint_out_w.size(), v * j);
            EXPECT_TRUE(m.decoder.ctc_w.empty());
        }
    }
}

TEST(GigaamLoadTest, TheFrontEndTablesAreTheFilesTensors) {
    GigaamFixture f;
    // Differs from the window of 400, so a bank that mixes up the two lengths fails. 512 / 2 + 1
    // gives the 257 frequency bins checked below.
    f.n_fft = 512;
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    const gigaam::GigaamMelBank & bank = g.m().mel_bank;
    EXPECT_EQ(bank.n_freq, 257);
    EXPECT_EQ(bank.win_length, 400);
    EXPECT_EQ(bank.hop_length, 160);
    for (const GigaamTensor & t : f.tensors()) {
        if (t.name == "frontend.window") {
            EXPECT_EQ(bank.window, f.values(t));
        } else if (t.name == "frontend.mel_filterbank") {
            EXPECT_EQ(bank.filterbank, f.values(t));
        }
    }
}

// The host decoder holds what the stored types give back: Q8_0 matrices where whole blocks fit,
// F16 elsewhere, F16 convolution kernels.
TEST(GigaamLoadTest, HostDecoderCopiesAreTheStoredValues) {
    for (const GigaamHeadKind head : {GigaamHeadKind::kRnnt, GigaamHeadKind::kCtc}) {
        GigaamFixture f;
        f.head = head;
        // Q8_0 packs 32 values to a block, so a width of 32 gives the predictor and joint output
        // matrices whole blocks per row. Rows as wide as the encoder, 16 values, as in
        // joint.enc.weight, do not fill one and take the F16 path.
        f.pred_hidden = 32;
        f.joint_hidden = 32;
        f.matrix_type = GGML_TYPE_Q8_0;
        f.conv_type = GGML_TYPE_F16;
        const LoadedGigaam g(f);
        ASSERT_TRUE(g.ok());
        const gigaam::GigaamHostDecoder & dec = g.m().decoder;
        // The conditional also guards the access: lstm[0] is evaluated only for the transducer,
        // since a CTC model has an empty lstm vector.
        const std::vector<std::pair<std::string, const std::vector<float> *>> copies =
            head == GigaamHeadKind::kCtc
                ? std::vector<std::pair<std::string, const std::vector<float> *>>{{"head.ctc.weight", &dec.ctc_w},
                                                                                  {"head.ctc.bias", &dec.ctc_b}}
                : std::vector<std::pair<std::string, const std::vector<float> *>>{
                      {"pred.embed.weight", &dec.embed},       {"pred.lstm.0.Wx", &dec.lstm[0].wx},
                      {"pred.lstm.0.bias", &dec.lstm[0].bias}, {"joint.enc.weight", &dec.joint_enc_w},
                      {"joint.out.weight", &dec.joint_out_w},  {"joint.out.bias", &dec.joint_out_b}};
        for (const auto & [name, copy] : copies) {
            for (const GigaamTensor & t : f.tensors()) {
                if (t.name != name) continue;
                // The expected values go through the stored type and back, because quantizing
                // loses precision and the original values would not match exactly. The row length
                // is passed along since Q8_0 works on blocks within a row.
                EXPECT_EQ(*copy, dequantized(t.type, f.values(t), t.ne[0])) << name;
            }
        }
    }
}

TEST(GigaamLoadTest, OptionalAndOtherHeadsKeysMayBeAbsent) {
    // The key is optional, and its absence means frames without centring. The table of broken
    // files below shows that a value of the wrong type is still refused.
    const LoadedModel<Model> no_center = load_fixture({}, [](GgufWriter & w) { w.remove("stt.frontend.center"); });
    ASSERT_EQ(no_center.status, SORNAK_STATUS_OK);
    EXPECT_FALSE(no_center.m().hparams.center);

    // A variant stored in the file is kept as it stands, even one that names another head than the
    // file has.
    const LoadedModel<Model> named = load_fixture({}, [](GgufWriter & w) { w.str("stt.variant", "gigaam-v2-ctc"); });
    ASSERT_EQ(named.status, SORNAK_STATUS_OK);
    EXPECT_EQ(named.m().variant, "gigaam-v2-ctc");

    // Many narrow heads.
    GigaamFixture wide;
    // 48 / 12 leaves only 4 values per head.
    wide.d_model = 48;
    wide.n_heads = 12;
    EXPECT_EQ(load_fixture(wide).status, SORNAK_STATUS_OK);

    // A transducer file with stray keys of the other head, and the reverse.
    EXPECT_EQ(load_fixture({}, [](GgufWriter & w) { w.str("stt.gigaam.head.feat_in", "x"); }).status, SORNAK_STATUS_OK);
    // The stray value is text where a transducer file has a number, so the load would fail if the
    // CTC path read this key at all.
    EXPECT_EQ(load_fixture(ctc_fixture(), [](GgufWriter & w) { w.str("stt.gigaam.joint.hidden", "x"); }).status,
              SORNAK_STATUS_OK);
}

// One way to spoil a valid file. keys edits the metadata and tensors edits each tensor, and either
// may be empty. The tensor function returns false to leave a tensor out of the file. message is
// the text that must appear in the log, so it may be just part of the line.
struct Broken {
    const char * name;
    bool ctc;
    std::function<void(GgufWriter &)> keys;
    std::function<bool(GigaamTensor &)> tensors;
    const char * message;
};

TEST(GigaamLoadTest, BrokenFilesAreRefused) {
    // Makes a tensor edit that keeps everything but the named tensor. The inner function holds on
    // to the pointer only, which is fine for string literals.
    const auto drop = [](const char * name) { return [name](GigaamTensor & t) { return t.name != name; }; };
    // Each case breaks one rule and leaves the rest valid, so the message shows which check fired.
    // Head kinds must match to the letter. Zero heads has to be caught before the remainder is
    // taken, as dividing by zero is undefined; 3 heads fail because 16 % 3 is 1. The hop
    // 0x80000000 is one more than the largest int32 and is reported as not positive. The window of
    // 401 is the smallest that exceeds a transform of 400.
    const Broken cases[] = {
        {"head kind in capitals",
         false,
         [](GgufWriter & w) { w.str("stt.gigaam.head_kind", "RNNT"); },
         {},
         "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        {"head kind with a trailing space",
         true,
         [](GgufWriter & w) { w.str("stt.gigaam.head_kind", "ctc "); },
         {},
         "gigaam: unsupported stt.gigaam.head_kind=ctc "},
        {"no heads",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.encoder.n_heads", 0); },
         {},
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"width not a multiple of the heads",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.encoder.n_heads", 3); },
         {},
         "invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {"relative attention",
         false,
         [](GgufWriter & w) { w.str("stt.gigaam.encoder.self_attention_model", "rel_pos"); },
         {},
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch-norm convolution",
         false,
         [](GgufWriter & w) { w.str("stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
         {},
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"predictor vocabulary",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.predictor.vocab", 8); },
         {},
         "gigaam: pred_vocab (8) != joint_n_classes (9)"},
        {"ctc head width",
         true,
         [](GgufWriter & w) { w.u32("stt.gigaam.head.feat_in", 8); },
         {},
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"missing transducer key",
         false,
         [](GgufWriter & w) { w.remove("stt.gigaam.joint.activation"); },
         {},
         "required KV \"stt.gigaam.joint.activation\" missing or wrong type"},
        {"missing clamp bound",
         false,
         [](GgufWriter & w) { w.remove("stt.frontend.log_clamp_min"); },
         {},
         "required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
        {"mistyped centring",
         false,
         [](GgufWriter & w) { w.str("stt.frontend.center", "no"); },
         {},
         "optional KV \"stt.frontend.center\" has wrong type"},
        {"window longer than the transform",
         false,
         [](GgufWriter & w) { w.u32("stt.frontend.win_length", 401); },
         {},
         "gigaam: win_length (401) > n_fft (400)"},
        {"zero hop",
         false,
         [](GgufWriter & w) { w.u32("stt.frontend.hop_length", 0); },
         {},
         "front-end sizes must be positive"},
        {"zero transform",
         false,
         [](GgufWriter & w) { w.u32("stt.frontend.n_fft", 0); },
         {},
         "front-end sizes must be positive"},
        {"hop beyond int32",
         false,
         [](GgufWriter & w) { w.u32("stt.frontend.hop_length", 0x80000000u); },
         {},
         "front-end sizes must be positive"},
        {"subsampling channels",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.encoder.feat_in", 12); },
         {},
         "gigaam: encoder.feat_in (12) != frontend.num_mels (16)"},
        {"even convolution kernel",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.encoder.conv_kernel", 4); },
         {},
         "conv_kernel must be odd"},
        {"missing block tensor",
         false,
         {},
         drop("enc.blocks.0.conv.ln.weight"),
         "gigaam: missing tensor \"enc.blocks.0.conv.ln.weight\""},
        {"more blocks than the file has",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.encoder.n_layers", 2); },
         {},
         "gigaam: missing tensor \"enc.blocks.1.norm_ff1.weight\""},
        {"more LSTM layers than the file has",
         false,
         [](GgufWriter & w) { w.u32("stt.gigaam.predictor.n_layers", 2); },
         {},
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        {"missing ctc bias", true, {}, drop("head.ctc.bias"), "gigaam: missing tensor \"head.ctc.bias\""},
        {"joint of the wrong shape",
         false,
         {},
         [](GigaamTensor & t) {
             // The fixture has 9 classes, so a joint output with only 8 rows cannot belong to it.
             if (t.name == "joint.out.weight") t.ne = {8, 8};
             // True keeps the altered tensor in the file; false would turn this into a
             // missing-tensor case with another message.
             return true;
         },
         "tensor \"joint.out.weight\" shape mismatch"},
        {"half-precision norm",
         false,
         {},
         [](GigaamTensor & t) {
             // Matrices and convolution kernels may be stored as F16, as the host decoder test
             // above shows, but a norm weight may not.
             if (t.name == "enc.blocks.0.norm_out.weight") t.type = GGML_TYPE_F16;
             return true;
         },
         "tensor \"enc.blocks.0.norm_out.weight\" type mismatch"},
        {"filter bank of another transform",
         false,
         {},
         [](GigaamTensor & t) {
             // 257 bins belong to a transform of 512, while the fixture's 400 needs 201. The 16
             // mel bands are right, so only the first dimension is at fault.
             if (t.name == "frontend.mel_filterbank") t.ne = {257, 16};
             return true;
         },
         "tensor \"frontend.mel_filterbank\" shape mismatch"},
    };
    // Each case starts from a fresh fixture, so no change carries over to the next.
    for (const Broken & c : cases) {
        const LoadedModel<Model> r = load_fixture(c.ctc ? ctc_fixture() : GigaamFixture{}, c.keys, c.tensors);
        EXPECT_EQ(r.status, SORNAK_STATUS_GGUF_LOAD_ERROR) << c.name;
        // A refused load must not hand back a partly built model along with the error status.
        EXPECT_FALSE(r.model) << c.name;
        EXPECT_TRUE(r.logged(c.message)) << c.name << ": no line with \"" << c.message << "\"";
    }
}

TEST(GigaamLoadTest, SessionsAreOnlyForGigaamModels) {
    // A bare base-class model that does not come from the gigaam loader. init_context must notice
    // this before using it as one and leave the session pointer null.
    sornak_model other;
    sornak_session * s = nullptr;
    EXPECT_EQ(gigaam::arch_ops.init_context(&other, nullptr, &s), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(gigaam::arch_ops.name, "gigaam");
    EXPECT_NE(gigaam::arch_ops.run_batch, nullptr);
    // The architecture offers batch runs but leaves these two entries null, so callers have to
    // test an entry before calling through it.
    EXPECT_EQ(gigaam::arch_ops.ext_supported, nullptr);
    EXPECT_EQ(gigaam::arch_ops.stream_begin, nullptr);
}

}  // namespace
}  // namespace sornak::test
