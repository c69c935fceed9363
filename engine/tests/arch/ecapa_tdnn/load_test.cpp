// Loading ecapa_tdnn files through the public load call: the model, its label table and front
// end, the refusal of a session for recognition, and one refusal per broken key, label list or
// tensor.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "model/arch_descriptors.h"
#include "support/ecapa_fixture.h"
#include "support/gguf_edits.h"
#include "support/loaded_model.h"

namespace sornak::ecapa_tdnn {
namespace {

using test::EcapaFixture;
using test::GgufWriter;
using namespace test::edits;

using Loaded = test::LoadedModel<Model>;

// Tensor edits are applied while the fixture writes its file, and key edits run on the writer
// afterwards, so that they can drop or replace keys the fixture has already set. A
// default-constructed key edit is empty and is skipped, since calling an empty std::function
// throws.
Loaded load(const EcapaFixture & f, const KeyEdit & keys = {}, const test::ParakeetFixture::TensorEdit & tensors = {}) {
    return test::load_written<Model>(
        [&](GgufWriter & w) {
            f.fill(w, tensors);
            if (keys) keys(w);
        },
        "lid.gguf");
}

TEST(EcapaLoad, MakesALanguageIdentifierWithItsLabelsAndFrontEnd) {
    const EcapaFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Model & m = l.m();
    EXPECT_EQ(m.descriptor, &arch_ops);
    EXPECT_EQ(m.variant, "lang-id-voxlingua107-ecapa");
    // Equality rather than a bit test: the model must serve this role and no other, which is what
    // the session refusal in the next test relies on.
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_LANGID));
    EXPECT_EQ(m.features & 0x8, 0x8);
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_GT(m.load_us, 0);

    const Hparams & hp = m.hparams;
    EXPECT_EQ(hp.n_labels, 5);
    // The last entry is the aggregation width. It joins the outputs of three blocks of 16
    // channels, hence 48.
    EXPECT_EQ(hp.channels, (std::array<int32_t, 5>{16, 16, 16, 16, 48}));
    EXPECT_EQ(hp.kernel_sizes, (std::array<int32_t, 5>{5, 3, 3, 3, 1}));
    EXPECT_EQ(hp.dilations, (std::array<int32_t, 5>{1, 2, 3, 4, 1}));
    EXPECT_EQ(hp.se_channels, 4);
    EXPECT_EQ(hp.attention_channels, 8);
    EXPECT_EQ(hp.embedding_dim, 8);
    EXPECT_EQ(hp.classifier_hidden, 8);
    EXPECT_FLOAT_EQ(hp.classifier_leaky_slope, 0.01f);
    EXPECT_FLOAT_EQ(hp.asp_eps, 1e-12f);

    // The label table reached through the descriptor, aliases pointing at their codes.
    ASSERT_NE(m.descriptor->langid_ops, nullptr);
    const LabelTable * labels = m.descriptor->langid_ops->labels(&m);
    // The table is compared by address: the descriptor hands out the model's own table, so it is
    // valid only as long as the model lives.
    ASSERT_EQ(labels, &m.labels);
    EXPECT_EQ(labels->codes, f.codes);
    EXPECT_EQ(labels->names, f.names);
    // Five codes map to their positions and three aliases share those positions, "deu" and "ger"
    // both leading to 1, so the index has eight entries for five labels.
    const std::map<std::string, int32_t> index = {{"en", 0}, {"de", 1},  {"fr", 2},  {"es", 3},
                                                  {"it", 4}, {"eng", 0}, {"deu", 1}, {"ger", 1}};
    EXPECT_EQ(labels->index, index);

    ASSERT_TRUE(m.frontend.has_value());
    const MelConfig & c = m.frontend->config();
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.n_mels, 8);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.win_length, 400);
    EXPECT_EQ(c.hop_length, 160);
    EXPECT_EQ(c.pre_emphasis, 0.0f);
    EXPECT_EQ(c.f_min, 0.0f);
    EXPECT_EQ(c.f_max, 8000.0f);
    EXPECT_EQ(c.window, "hann_periodic");
    EXPECT_EQ(c.pad_mode, "reflect");
    EXPECT_EQ(c.normalize, "per_feature");
    EXPECT_EQ(c.global_log_mel_max, 1.5f);
    EXPECT_EQ(c.log_floor, 1e-6f);
    EXPECT_EQ(c.top_db, 80.0f);
    // The window is described by its name alone, with no stored values, while the filter bank
    // below must be the one from the file.
    EXPECT_TRUE(c.window_values.empty());
    EXPECT_EQ(c.mel_filterbank, f.values("frontend.mel_filterbank"));

    // Blocks count from 0 in memory but from 1 in tensor names, because blk.0 is the stage before
    // them: blocks[2] is blk.3. The stage-0 weight is held in its rearranged form under a name of
    // its own.
    EXPECT_STREQ(m.weights.blocks[2].branches[6].bn_shift->name, "blk.3.res2.6.bn.shift");
    EXPECT_STREQ(m.weights.blocks[0].branches[0].bias->name, "blk.1.res2.0.conv.bias");
    EXPECT_STREQ(m.weights.stage0_im2col->name, "blk.0.conv.weight.im2col");

    // A variant name in the file takes the place of the usual one, and a file without aliases
    // still loads. Its index then holds just the five codes.
    EcapaFixture named;
    named.variant = "lid-custom";
    named.aliases.clear();
    const Loaded v = load(named);
    ASSERT_EQ(v.status, SORNAK_STATUS_OK);
    EXPECT_EQ(v.m().variant, "lid-custom");
    EXPECT_EQ(v.m().labels.index.size(), 5u);
}

TEST(EcapaLoad, ServesNoRecognitionSession) {
    const Loaded l = load(EcapaFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // The pointer starts as a non-null dummy that is never dereferenced, so the null check below
    // proves that the refused call cleared it.
    sornak_session * session = reinterpret_cast<sornak_session *>(0x1);
    EXPECT_EQ(sornak_session_init(l.model.get(), nullptr, &session), SORNAK_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(session, nullptr);
}

TEST(EcapaLoad, KeepsQ8_0WeightsAsF16AndOtherTypesAsStored) {
    EcapaFixture f;
    // Q8_0 packs 32 values to a block, so a quantized row must be a multiple of 32. This matrix
    // reads pooled statistics of 2 x 48 = 96 values, which is three blocks.
    f.types["fc.weight"] = GGML_TYPE_Q8_0;
    const Loaded widened = load(f);
    ASSERT_EQ(widened.status, SORNAK_STATUS_OK);
    EXPECT_EQ(widened.m().weights.fc_w->type, GGML_TYPE_F16);
    EXPECT_TRUE(widened.logged("ecapa_tdnn: 1 Q8_0 weights widened to F16 at load"));

    // Q4_K rows need 256 values: an aggregation of 384 channels pools to 768.
    EcapaFixture wide;
    wide.channels = 128;
    wide.types["fc.weight"] = GGML_TYPE_Q4_K;
    const Loaded kept = load(wide);
    ASSERT_EQ(kept.status, SORNAK_STATUS_OK);
    EXPECT_EQ(kept.m().weights.fc_w->type, GGML_TYPE_Q4_K);
    // Only Q8_0 triggers the widening, so with a Q4_K matrix as the one quantized tensor no such
    // message may appear.
    EXPECT_FALSE(kept.logged("widened"));

    EcapaFixture conv;
    conv.types["blk.1.res2.0.conv.weight"] = GGML_TYPE_Q8_0;
    conv.channels = 256;  // branches of 32 channels: whole Q8_0 blocks
    // Matrices may be stored as Q8_0, branch convolution kernels may not. The 256 channels split
    // into 8 parts of 32, so the file itself is well formed and the refusal comes from the type
    // check.
    const Loaded refused = load(conv);
    EXPECT_EQ(refused.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(refused.logged("ecapa_tdnn: tensor \"blk.1.res2.0.conv.weight\" type mismatch"));
}

// Each case starts from a file that loads and breaks one aspect of it, then looks for the message
// of the check concerned. The status is the same throughout, so the message alone tells which
// check refused the file.
TEST(EcapaLoad, RefusesEachBrokenFile) {
    const std::string f = "stt.frontend.", e = "stt.ecapa_tdnn.";
    struct Case {
        const char * label;
        KeyEdit keys;
        test::ParakeetFixture::TensorEdit tensors;
        std::string message;
    };
    // These helpers return edits that run later, inside load(), so key and values are captured by
    // value; references to the arguments would dangle by then.
    auto i32s = [](const std::string & key, std::vector<int32_t> v) {
        return [key, v](GgufWriter & w) { w.i32s(key, v); };
    };
    auto strs = [](const std::string & key, std::vector<std::string> v) {
        return [key, v](GgufWriter & w) { w.strs(key, v); };
    };
    auto missing = [](const std::string & key) {
        return "ecapa_tdnn: required KV \"" + key + "\" missing or wrong type";
    };
    // The prefixes stop before the values read from the file, and each case appends its own, so
    // the test also pins which values are reported.
    const std::string unsupported = "ecapa_tdnn: unsupported front end (window=";
    const std::string stage = "ecapa_tdnn: stage ";
    // Three cases reach this message by different ways. A scale of 4 divides 16 but is not 8. 516
    // channels leave a remainder of 4 when divided by 8. Zero channels have no remainder and also
    // satisfy 3 x 0 = 0 for the aggregation, so zero needs its own refusal here.
    const std::string res2 = "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got ";
    const std::string labels = "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays";
    // The size follows from the front end: an FFT of 512 gives 512 / 2 + 1 = 257 frequency bins,
    // times 8 mel bins is 2056 values.
    const std::string bank = "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 2056 f32 values)";
    // A case aimed at a later check must keep the earlier ones satisfied. The 516-channel case
    // therefore sets the aggregation to 1548 = 3 x 516, or the aggregation width would be reported
    // first. The aggregation of 32 channels likewise keeps all block widths equal, so that only
    // the factor of 3 is broken.
    const Case cases[] = {
        // Keys, in table order: a missing key and one of another type read alike.
        {"sample rate missing", drop_key("stt.frontend.sample_rate"), {}, missing(f + "sample_rate")},
        {"FFT length signed", set_i32("stt.frontend.n_fft", 512), {}, missing(f + "n_fft")},
        {"mel bins missing", drop_key("stt.frontend.num_mels"), {}, missing(f + "num_mels")},
        {"window not a string", set_u32("stt.frontend.window", 1), {}, missing(f + "window")},
        {"pad mode missing", drop_key("stt.frontend.pad_mode"), {}, missing(f + "pad_mode")},
        {"log floor an integer", set_u32("stt.frontend.log_clamp_min", 0), {}, missing(f + "log_clamp_min")},
        {"top dB missing", drop_key("stt.frontend.top_db"), {}, missing(f + "top_db")},
        {"normalisation missing", drop_key("stt.frontend.normalize"), {}, missing(f + "normalize")},
        {"scale missing", drop_key("stt.ecapa_tdnn.res2net_scale"), {}, missing(e + "res2net_scale")},
        {"SE channels a float", set_f32("stt.ecapa_tdnn.se_channels", 4), {}, missing(e + "se_channels")},
        {"attention missing", drop_key("stt.ecapa_tdnn.attention_channels"), {}, missing(e + "attention_channels")},
        {"epsilon missing", drop_key("stt.ecapa_tdnn.asp_eps"), {}, missing(e + "asp_eps")},
        {"embedding missing", drop_key("stt.ecapa_tdnn.embedding_dim"), {}, missing(e + "embedding_dim")},
        {"hidden missing", drop_key("stt.ecapa_tdnn.classifier_hidden"), {}, missing(e + "classifier_hidden")},
        {"slope missing", drop_key("stt.ecapa_tdnn.classifier_leaky_slope"), {}, missing(e + "classifier_leaky_slope")},
        // The three arrays.
        {"channels missing",
         drop_key("stt.ecapa_tdnn.channels"),
         {},
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"dilations unsigned",
         [](GgufWriter & w) { w.u32("stt.ecapa_tdnn.dilations", 1); },
         {},
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
        {"kernels as floats",
         [](GgufWriter & w) {
             // The numbers are the valid ones and only the element type differs, so it is the type
             // check that must refuse them, with no silent conversion.
             w.f32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 1});
         },
         {},
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.kernel_sizes\" missing or not an int32 array"},
        {"four kernels",
         i32s(e + "kernel_sizes", {5, 3, 3, 3}),
         {},
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
        {"six channels",
         i32s(e + "channels", {16, 16, 16, 16, 48, 1}),
         {},
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 6 entries, expected 5"},
        // The checks, in order.
        {"sample rate 8 kHz",
         set_u32("stt.frontend.sample_rate", 8000),
         {},
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"zero hop",
         set_u32("stt.frontend.hop_length", 0),
         {},
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=512 hop_length=0 win_length=400 num_mels=8)"},
        {"window longer than the FFT",
         set_u32("stt.frontend.win_length", 600),
         {},
         "ecapa_tdnn: frontend win_length (600) > n_fft (512)"},
        {"periodic Hamming window",
         set_str("stt.frontend.window", "hamming_periodic"),
         {},
         unsupported + "hamming_periodic pad_mode=reflect normalize=per_feature)"},
        {"constant padding",
         set_str("stt.frontend.pad_mode", "constant"),
         {},
         unsupported + "hann_periodic pad_mode=constant normalize=per_feature)"},
        {"sentence mean",
         set_str("stt.frontend.normalize", "sentence_mean"),
         {},
         unsupported + "hann_periodic pad_mode=reflect normalize=sentence_mean)"},
        {"even kernel at stage 3",
         i32s(e + "kernel_sizes", {5, 3, 3, 4, 1}),
         {},
         stage + "3 needs an odd kernel and positive dilation (k=4 d=4)"},
        {"no kernel at stage 0",
         i32s(e + "kernel_sizes", {0, 3, 3, 3, 1}),
         {},
         stage + "0 needs an odd kernel and positive dilation (k=0 d=1)"},
        {"zero dilation at stage 2",
         i32s(e + "dilations", {1, 2, 0, 4, 1}),
         {},
         stage + "2 needs an odd kernel and positive dilation (k=3 d=0)"},
        {"wide aggregation kernel",
         i32s(e + "kernel_sizes", {5, 3, 3, 3, 3}),
         {},
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"dilated aggregation",
         i32s(e + "dilations", {1, 2, 3, 4, 3}),
         {},
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=1 d=3"},
        {"block 2 wider",
         i32s(e + "channels", {16, 16, 24, 16, 48}),
         {},
         "ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16"},
        {"aggregation of two blocks",
         i32s(e + "channels", {16, 16, 16, 16, 32}),
         {},
         "ecapa_tdnn: MFA channels 32 must equal 3 x block channels 16"},
        {"516 channels", i32s(e + "channels", {516, 516, 516, 516, 1548}), {}, res2 + "8, 516)"},
        {"scale 4", set_u32("stt.ecapa_tdnn.res2net_scale", 4), {}, res2 + "4, 16)"},
        {"no channels", i32s(e + "channels", {0, 0, 0, 0, 0}), {}, res2 + "8, 0)"},
        // Labels.
        {"codes missing", drop_key("stt.langid.labels.codes"), {}, labels},
        {"names not strings", i32s("stt.langid.labels.names", {1, 2, 3, 4, 5}), {}, labels},
        {"aliases not strings",
         set_u32("stt.langid.labels.aliases", 1),
         {},
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"three codes, two names",
         [](GgufWriter & w) {
             // Both arrays are replaced. The fixture's aliases point at "en" and "de", which are
             // still among the three codes, so the differing counts are the only thing wrong.
             w.strs("stt.langid.labels.codes", {"en", "de", "fr"}).strs("stt.langid.labels.names", {"a", "b"});
         },
         {},
         "ecapa_tdnn: label table: 3 codes vs 2 names"},
        {"alias of no code",
         strs("stt.langid.labels.aliases", {"eng=en", "xx=zz"}),
         {},
         "ecapa_tdnn: label table: alias names an unknown code 'xx=zz'"},
        // The filter bank.
        {"filter bank missing", {}, drop_tensor("frontend.mel_filterbank"), bank},
        {"filter bank in F16", {}, retype("frontend.mel_filterbank", GGML_TYPE_F16), bank},
        {"filter bank of 4 bins", {}, reshape("frontend.mel_filterbank", {257, 4}), bank},
        // Tensors.
        {"branch norm missing",
         {},
         drop_tensor("blk.2.res2.3.bn.shift"),
         "ecapa_tdnn: missing tensor \"blk.2.res2.3.bn.shift\""},
        {"aggregation weight reshaped",
         {},
         reshape("mfa.w2.weight", {16, 40}),
         "ecapa_tdnn: tensor \"mfa.w2.weight\" shape mismatch: expected ne[1]=48, got 40"},
        {"stage-0 kernel of another width",
         {},
         reshape("blk.0.conv.weight", {8, 16, 3}),
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" shape mismatch: expected ne[2]=5, got 3"},
        {"bias in F16", {}, retype("blk.3.se.c2.bias", GGML_TYPE_F16), "tensor \"blk.3.se.c2.bias\" type mismatch"},
        {"classifier for 4 labels",
         {},
         reshape("cls.out.weight", {8, 4}),
         "ecapa_tdnn: tensor \"cls.out.weight\" shape mismatch: expected ne[1]=5, got 4"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each case keeps one case's edits out of the next. A case leaves the
        // edit it does not need empty.
        const Loaded l = load(EcapaFixture{}, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused load must hand back no model at all, not a partly filled one beside an error
        // status.
        EXPECT_EQ(l.model, nullptr);
        // The expected text may be part of a longer log line. On a mismatch the last line logged
        // is printed too, guarded because back() on an empty log is undefined.
        EXPECT_TRUE(l.logged(c.message)) << c.message << "\n" << (l.log.empty() ? "" : l.log.back());
    }
}

}  // namespace
}  // namespace sornak::ecapa_tdnn
