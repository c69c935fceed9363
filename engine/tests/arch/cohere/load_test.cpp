// Loading cohere_asr model files through the public load call: hyper-parameters, capabilities,
// the weights derived at load against numpy, session set-up, and one refusal per broken key or
// tensor.
#include <ggml-backend.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere/model.h"
#include "core/switches.h"
#include "support/cohere_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/scripted_arch.h"

namespace sornak::cohere {
namespace {

using test::CohereFixture;
using test::CohereIds;
using test::GgufWriter;
using namespace test::edits;

using SessionPtr = std::unique_ptr<sornak_session, test::SessionFree>;

using Loaded = test::LoadedModel<CohereModel>;

// The fixture's tensors go into the writer first and the key edits run after, so an edit replaces
// or drops what the fixture has already written. Tensor edits take the other way in, through fill,
// which applies them as it writes. An empty KeyEdit is tested before the call, because calling an
// empty std::function throws; that is what lets a table row leave the field as {}.
Loaded load(const CohereFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_written<CohereModel>(
        [&](test::GgufWriter & w) {
            f.fill(w, tensors);
            if (keys) keys(w);
        },
        "cohere.gguf");
}

// Reads through the backend call instead of the data pointer, so it does not depend on which
// buffer holds the tensor. The byte count is elements times sizeof(float), so the tensor must be
// F32: an F16 tensor holds half that many bytes and the read would run past its end.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Moving v in the same expression that reads its size is sound only because a braced list is
// evaluated left to right. With ordinary call arguments the order would be open and the size could
// come out as 0.
test::Array flat(std::vector<float> v) { return test::Array{{static_cast<int64_t>(v.size())}, std::move(v)}; }

TEST(CohereLoad, DefaultFileLoadsWithHparamsAndCapabilities) {
    const Loaded l = load(CohereFixture{});
    // The guard on an empty log matters: back() on an empty vector is undefined, and a failed load
    // need not have logged anything. ASSERT stops here because l.m() below needs a loaded model.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const CohereModel & m = l.m();
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_GT(m.load_us, 0);
    // The count of 2 agrees with the number of encoder blocks asserted further down; the fused
    // values themselves are compared with numpy in a later test.
    EXPECT_TRUE(l.logged("1 cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));

    sornak_capabilities caps;
    // The struct is initialised by the library before it is filled, the same order the session
    // parameters follow below.
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 400000u);  // 5000 positions x 8 x 160 samples at 16 kHz
    EXPECT_EQ(caps.n_languages, 0);

    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.second_flag, 1);
    EXPECT_EQ(m.budget.decoder_context, 64);
    // Ten positions match the 10-token prompt named in the refusal messages, out of a decoder
    // context of 64.
    EXPECT_EQ(m.budget.reserved_positions, 10);
    EXPECT_EQ(m.budget.min_generation_budget, 512);
    // One encoder frame covers 8 x 160 = 1280 samples, which at 16000 samples a second is 80 ms.
    // Over 5000 positions that gives the 400000 ms limit checked above.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 80.0);
    // The product is 64. The 16 is the decoder's hidden width and one factor of two its number of
    // blocks, so changing either in the fixture changes this figure.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 16 * 2);

    const CohereHParams & hp = m.hparams;
    EXPECT_EQ(hp.vocab_size, 24);
    EXPECT_EQ(hp.eos_id, CohereIds::kEos);
    EXPECT_EQ(hp.bos_id, CohereIds::kBos);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_TRUE(hp.head_log_softmax);
    EXPECT_TRUE(m.frontend.has_value());
    // Both sizes are asserted, not merely expected, because the next lines index into the decoder
    // blocks and a short vector would be read out of bounds.
    ASSERT_EQ(m.weights.encoder.blocks.size(), 2u);
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    EXPECT_NE(m.weights.dec_blocks[1].ffn_down_b, nullptr);
    // ggml keeps the row length in ne[0] and the number of rows in ne[1], so 24 here is one
    // embedding row for each vocabulary entry. The head bias is one-dimensional, so its 24 entries
    // are in ne[0].
    EXPECT_EQ(m.weights.token_embd->ne[1], 24);
    EXPECT_EQ(m.weights.head_b->ne[0], 24);
}

TEST(CohereLoad, FileValuesThatLoad) {
    // A row can change the file at three points. setup alters the fixture before anything is
    // written, so keys and tensors still agree; keys and tensors alter only their own side. The
    // 64-layer row needs setup, since changing the key alone would promise blocks whose tensors
    // were not written.
    struct Case {
        const char * label;
        std::function<void(CohereFixture &)> setup;
        KeyEdit keys;
        TensorEdit tensors;
        std::function<void(const CohereModel &)> check;
    };
    // setup is called without a test for emptiness, unlike keys, so rows with nothing to set need
    // a real function that does nothing.
    auto none = [](CohereFixture &) {};
    const Case cases[] = {
        {"variant from the file",
         none,
         set_str("stt.variant", "cohere-transcribe"),
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.variant, "cohere-transcribe"); }},
        {"empty variant",
         none,
         set_str("stt.variant", ""),
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.variant, "cohere-asr"); }},
        {"constant padding",
         none,
         set_str("stt.frontend.pad_mode", "constant"),
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.hparams.pad_mode, "constant"); }},
        {"no biases claimed, all present",
         none,
         [](GgufWriter & w) { w.boolean("stt.cohere.encoder.use_bias", false); },
         {},
         [](const CohereModel & m) {
             // The flag is stored as the file gives it but does not decide whether the biases are
             // bound: the depthwise bias is there all the same. A row in the refusal table shows
             // the other half, where false does not excuse a missing bias.
             EXPECT_FALSE(m.hparams.enc_use_bias);
             EXPECT_NE(m.weights.encoder.blocks[0].layer.depthwise_b, nullptr);
         }},
        {"no length limit",
         [](CohereFixture & f) { f.pos_emb_max_len = 0; },
         {},
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 0u); }},
        {"64 decoder layers",
         [](CohereFixture & f) { f.dec_n_layers = 64; },
         {},
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.weights.dec_blocks.size(), 64u); }},
        {"context of exactly the prompt",
         [](CohereFixture & f) { f.max_seq_len = 10; },
         {},
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.budget.decoder_context, 10); }},
        {"capabilities and languages",
         none,
         [](GgufWriter & w) {
             // Both come from the file: the default fixture reports no translation and no
             // languages.
             w.boolean("stt.capability.translate", true).strs("general.languages", {"en", "de"});
         },
         {},
         [](const CohereModel & m) {
             EXPECT_TRUE(m.caps.translate);
             EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "de"}));
         }},
        {"F16 pointwise weights promoted on the CPU",
         [](CohereFixture & f) { f.types.conv = GGML_TYPE_F16; },
         {},
         {},
         [](const CohereModel & m) {
             // Promotion is selective. The fixture writes its convolution weights as F16, and
             // after loading a pointwise weight is F32 while the depthwise weight of the same
             // block is still F16.
             EXPECT_NE(m.promoted.ctx, nullptr);
             EXPECT_EQ(m.weights.encoder.blocks[1].layer.pointwise2_w->type, GGML_TYPE_F32);
             EXPECT_EQ(m.weights.encoder.blocks[1].layer.depthwise_w->type, GGML_TYPE_F16);
         }},
        {"quantised matrices",
         [](CohereFixture & f) {
             // Q8_0 packs values in blocks of 32, so a row length must be a multiple of 32. The
             // default decoder width of 16 would not fill one block; 32 fills one and 64 fills
             // two.
             f.dec_hidden = 32;
             f.dec_inner = 64;
             f.types.matrix = GGML_TYPE_Q8_0;
         },
         {},
         {},
         [](const CohereModel & m) { EXPECT_EQ(m.weights.dec_blocks[0].cross_k_w->type, GGML_TYPE_Q8_0); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each row keeps one row's setup from reaching the next.
        CohereFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // A failed load ends the whole test here, since check would have no model to look at; the
        // trace label names the row that stopped it.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        c.check(l.m());
    }
}

// Batch norm at inference computes (x - mean) / sqrt(var + eps) * g + b, which is x * scale +
// shift with scale = g / sqrt(var + eps) and shift = b - mean * scale. Leaving out eps, g = 2, var
// = 4, mean = 3 and b = 1 give scale 1 and shift -2, and x = 5 yields 3 either way. The query bias
// likewise moves into both positional biases, as (q + bq) + u equals q + (bq + u).
TEST(CohereLoad, FoldedBatchNormAndFusedQueryBiasMatchNumpy) {
    const CohereFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // The inputs are the values the fixture wrote, not tensors read back from the model, so
        // the expected results do not pass through the loader being tested. The additions work on
        // flat arrays because bq and the positional biases hold the same number of elements,
        // though they differ in shape.
        const auto r = test::run_numpy(
            "g, b, mean, var = (inputs[k] for k in ('g', 'b', 'mean', 'var'))\n"
            "scale = g / np.sqrt(var + 1e-5)\n"
            "outputs['scale'] = scale\n"
            "outputs['shift'] = b - mean * scale\n"
            "outputs['u'] = inputs['u'] + inputs['bq']\n"
            "outputs['v'] = inputs['v'] + inputs['bq']\n",
            {{"g", flat(f.values(p + "conv.bn.weight"))},
             {"b", flat(f.values(p + "conv.bn.bias"))},
             {"mean", flat(f.values(p + "conv.bn.running_mean"))},
             {"var", flat(f.values(p + "conv.bn.running_var"))},
             {"u", flat(f.values(p + "attn.pos_bias_u"))},
             {"v", flat(f.values(p + "attn.pos_bias_v"))},
             {"bq", flat(f.values(p + "attn.linear_q.bias"))}});
        const ConformerBlockWeights & w = l.m().weights.encoder.blocks[i].layer;
        // Scale and shift go through a square root and a division and get the wider tolerances;
        // the two positional biases are single additions and are held tighter.
        test::expect_close(read_back(w.bn_scale), r.at("scale").data, 1e-6f, 1e-6f, "scale");
        test::expect_close(read_back(w.bn_shift), r.at("shift").data, 1e-6f, 1e-6f, "shift");
        test::expect_close(read_back(w.pos_bias_u), r.at("u").data, 1e-7f, 0.0f, "pos_bias_u");
        test::expect_close(read_back(w.pos_bias_v), r.at("v").data, 1e-7f, 0.0f, "pos_bias_v");
        // Once fused, the separate bias must be gone, or a graph that still adds it would count it
        // twice.
        EXPECT_EQ(w.linear_q_b, nullptr);
        // The fused tensor keeps the name and the shape of the one in the file: 8 values per head
        // for 4 heads, together the encoder width of 32.
        EXPECT_EQ(std::string(w.pos_bias_u->name), p + "attn.pos_bias_u");
        EXPECT_EQ(w.pos_bias_u->ne[0], 8);
        EXPECT_EQ(w.pos_bias_u->ne[1], 4);
    }
}

TEST(CohereLoad, SessionsTakeTheirParametersAndFlashFlags) {
    const Loaded l = load(CohereFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 3;
    sp.kv_type = SORNAK_KV_F32;
    // Ten is the smallest context accepted, exactly the prompt's length; 9 is refused further
    // down.
    sp.n_ctx = 10;
    sornak_session * s = nullptr;
    ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &s), SORNAK_STATUS_OK);
    // The handle is owned from here on, so a later ASSERT that returns early still frees the
    // session. It is declared after the model, so it is destroyed first, while the model it was
    // made from still exists.
    SessionPtr session(s);
    auto * cs = dynamic_cast<CohereSession *>(s);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->n_threads, 3);
    EXPECT_EQ(cs->kv_type, SORNAK_KV_F32);
    EXPECT_EQ(cs->n_ctx, 10);
    // A CPU primary keeps both flags unless the environment turns them off.
    EXPECT_EQ(cs->encoder_flash, !env_truthy("SORNAK_NO_FLASH") || env_truthy("SORNAK_FORCE_FLASH"));
    EXPECT_EQ(cs->decoder_flash, cs->encoder_flash);
    // One second of silence at 16 kHz, far below the length limit, so the truncation reported
    // comes from the context and not from the audio.
    const std::vector<float> pcm(16000, 0.0f);
    // A context of just the prompt leaves room for the prompt pass's token alone.
    EXPECT_EQ(sornak_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OUTPUT_TRUNCATED);
    // Looks at the cache tensor itself, so the requested type is shown to have reached the storage
    // and not just the session's field.
    EXPECT_EQ(cs->kv.k_self->type, GGML_TYPE_F32);

    // A context too short for the fixed prompt would have it written past the cache.
    sp.n_ctx = 9;
    sornak_session * short_ctx = nullptr;
    {
        // The braces end the capture before the next part. The whole list of lines is compared, so
        // a second message would fail the test as well as a wrong one.
        test::LogCapture capture;
        EXPECT_EQ(sornak_session_init(l.model.get(), &sp, &short_ctx), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(capture.lines,
                  std::vector<std::string>{"3 cohere: session n_ctx (9) is shorter than the 10-token prompt"});
    }
    EXPECT_EQ(short_ctx, nullptr);

    auto scripted = test::load_scripted_model();
    sornak_session * other = nullptr;
    // The architecture's own entry point is called directly here, with a model that did not come
    // from the cohere loader. As with the short context, the out pointer must still be null
    // afterwards.
    EXPECT_EQ(init_context(scripted.get(), &sp, &other), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

// One way of breaking a file that would otherwise load. Each row is meant to change a single
// thing, so that the message logged can be traced to it.
struct Mutation {
    const char * label;
    std::function<void(CohereFixture &)> setup;
    KeyEdit keys;
    TensorEdit tensors;
    const char * message;  // a logged line holds it
};

// Stands in for setup in rows that edit only keys or tensors; setup is called unconditionally, so
// an empty function would throw.
void plain(CohereFixture &) {}

TEST(CohereLoad, BrokenFilesAreRefused) {
    // Many rows change a key and leave the tensors as they were, which also fixes the order of the
    // checks. With 65 decoder layers claimed, the fixture still holds two blocks, yet the expected
    // message is about the limit and not a missing tensor, so hyper-parameters must be judged
    // before weights are bound. The numbers sit at the edges: 65 against 64 layers, a context of 9
    // against 10, and end token 24 where the valid ids are 0 to 23.
    const Mutation cases[] = {
        {"encoder width missing",
         plain,
         drop_key("stt.cohere.encoder.d_model"),
         {},
         "3 cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"},
        {"activation as a number",
         plain,
         set_u32("stt.cohere.decoder.activation", 1),
         {},
         "3 cohere: required KV \"stt.cohere.decoder.activation\" missing or wrong type"},
        {"dither missing",
         plain,
         drop_key("stt.frontend.dither"),
         {},
         "3 cohere: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"log-softmax as a number",
         plain,
         set_u32("stt.cohere.head.log_softmax", 1),
         {},
         "3 cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"},
        {"pad mode as a number",
         plain,
         set_u32("stt.frontend.pad_mode", 1),
         {},
         "3 cohere: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"no encoder layers",
         plain,
         set_u32("stt.cohere.encoder.n_layers", 0),
         {},
         "3 cohere: encoder hparams must be positive"},
        {"encoder heads do not divide",
         plain,
         set_u32("stt.cohere.encoder.n_heads", 5),
         {},
         "3 cohere: encoder d_model (32) not divisible by n_heads (5)"},
        {"subsampling 4",
         plain,
         set_u32("stt.cohere.encoder.subsampling_factor", 4),
         {},
         "3 cohere: encoder subsampling_factor (4) is not supported (only 8)"},
        {"no decoder positions",
         plain,
         set_u32("stt.cohere.decoder.max_seq_len", 0),
         {},
         "3 cohere: decoder hparams must be positive"},
        {"decoder heads do not divide",
         plain,
         set_u32("stt.cohere.decoder.n_heads", 3),
         {},
         "3 cohere: decoder hidden (16) not divisible by n_heads (3)"},
        {"65 decoder layers",
         plain,
         set_u32("stt.cohere.decoder.n_layers", 65),
         {},
         "3 cohere: decoder n_layers (65) exceeds the supported 64"},
        {"context shorter than the prompt",
         [](CohereFixture & f) { f.max_seq_len = 9; },
         {},
         {},
         "3 cohere: decoder max_seq_len (9) is shorter than the 10-token prompt"},
        {"gelu decoder",
         plain,
         set_str("stt.cohere.decoder.activation", "gelu"),
         {},
         "3 cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"no hop", plain, set_u32("stt.frontend.hop_length", 0), {}, "3 cohere: frontend dimensions must be positive"},
        {"window past the FFT",
         plain,
         set_u32("stt.frontend.win_length", 1024),
         {},
         "3 cohere: frontend win_length (1024) > n_fft (512)"},
        {"empty band",
         plain,
         set_f32("stt.frontend.f_min", 8000.0f),
         {},
         "3 cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"negative band edge",
         plain,
         set_f32("stt.frontend.f_min", -1.0f),
         {},
         "3 cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {"raw front end",
         plain,
         set_str("stt.frontend.type", "raw"),
         {},
         "3 cohere: unsupported frontend type \"raw\" (only \"mel\")"},
        {"symmetric window named in the file",
         plain,
         set_str("stt.frontend.window", "hann_symmetric"),
         {},
         "3 cohere: unsupported frontend window \"hann_symmetric\" (only \"hann\" is implemented)"},
        {"per-utterance normalisation",
         plain,
         set_str("stt.frontend.normalize", "per_utterance"),
         {},
         "3 cohere: unsupported frontend normalize \"per_utterance\" (only \"per_feature\" is implemented)"},
        {"FFT of 400",
         plain,
         set_u32("stt.frontend.n_fft", 400),
         {},
         "3 cohere: frontend n_fft (400) must be a power of 2"},
        {"edge padding",
         plain,
         set_str("stt.frontend.pad_mode", "edge"),
         {},
         "3 cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
        {"8 kHz",
         plain,
         set_u32("stt.frontend.sample_rate", 8000),
         {},
         "3 cohere: frontend sample_rate (8000) is not supported (only 16000)"},
        {"80 mel bins",
         [](CohereFixture & f) { f.num_mels = 80; },
         {},
         {},
         "3 cohere: frontend num_mels (80) is not supported (the encoder takes only 128)"},
        {"no end token",
         plain,
         drop_key("tokenizer.ggml.eos_token_id"),
         {},
         "3 cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"end token past the pieces",
         plain,
         set_u32("tokenizer.ggml.eos_token_id", 24),
         {},
         "3 tokenizer.load: tokenizer.ggml.eos_token_id = 24 is outside the vocabulary of 24 tokens"},
        {"filter bank of the wrong size",
         plain,
         [](GgufWriter & w) { w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10)); },
         {},
         "frontend.mel_filterbank"},
        {"first pre-encode convolution missing",
         plain,
         {},
         drop_tensor("enc.pre_encode.conv.0.weight"),
         "3 cohere: missing tensor \"enc.pre_encode.conv.0.weight\""},
        {"bias missing although use_bias is false", plain,
         [](GgufWriter & w) { w.boolean("stt.cohere.encoder.use_bias", false); },
         drop_tensor("enc.blocks.1.conv.depthwise.bias"),
         "3 cohere: missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
        {"running variance missing",
         plain,
         {},
         drop_tensor("enc.blocks.0.conv.bn.running_var"),
         "3 cohere: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"positional bias in F16",
         plain,
         {},
         retype("enc.blocks.0.attn.pos_bias_u", GGML_TYPE_F16),
         "3 cohere: tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch"},
        {"projection to the wrong width",
         plain,
         {},
         reshape("enc_dec_proj.weight", {32, 32}),
         "3 cohere: tensor \"enc_dec_proj.weight\" shape mismatch"},
        {"embedding missing",
         plain,
         {},
         drop_tensor("dec.embed.token.weight"),
         "3 cohere: missing tensor \"dec.embed.token.weight\""},
        {"embedding of another width",
         plain,
         {},
         reshape("dec.embed.token.weight", {32, 24}),
         "3 cohere: dec.embed.token.weight ne[0]=32, expected 16"},
        {"embedding short of the pieces",
         plain,
         {},
         reshape("dec.embed.token.weight", {16, 20}),
         "3 cohere: dec.embed.token.weight has 20 rows, the tokenizer 24 pieces"},
        {"positional table short",
         plain,
         {},
         reshape("dec.embed.pos_enc", {16, 32}),
         "3 cohere: tensor \"dec.embed.pos_enc\" shape mismatch"},
        {"last decoder bias missing",
         plain,
         {},
         drop_tensor("dec.blocks.1.ff.dense_out.bias"),
         "3 cohere: missing tensor \"dec.blocks.1.ff.dense_out.bias\""},
        {"head bias short", plain, {}, reshape("head.bias", {20}), "3 cohere: tensor \"head.bias\" shape mismatch"},
    };
    for (const Mutation & c : cases) {
        SCOPED_TRACE(c.label);
        CohereFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // These are EXPECT checks, so one row that fails does not hide the rows after it.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused file must not leave a model handle behind.
        EXPECT_EQ(l.model, nullptr);
        // All rows share one status, so only the message shows that the intended check refused the
        // file and not some other one.
        EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "(nothing logged)" : l.log.back());
    }
}

// A null context is the caller's mistake and gets INVALID_ARGUMENT, kept apart from the
// GGUF_LOAD_ERROR that a broken file gives. The readers are called directly, with valid output
// structs, so the context is the only null argument.
TEST(CohereLoad, ReadersRefuseNullContexts) {
    CohereHParams hp;
    EXPECT_EQ(load_hparams(nullptr, &hp), SORNAK_STATUS_INVALID_ARGUMENT);
    CohereWeights w;
    EXPECT_EQ(bind_weights(nullptr, hp, &w), SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::cohere
