// Loading moonshine-streaming model files through the public load call: hyper-parameters,
// capabilities, weights, one refusal per broken key or tensor, and the session's decoder caches.
#include <gguf.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "support/backend.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/scripted_arch.h"

namespace sornak::moonshine_streaming {
namespace {

using test::GgufWriter;
using test::MoonshineStreamingFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<MoonshineStreamingModel>;

// Every test here starts by writing a model file from a fixture, loading it, and looking at the
// status, the model or the logged lines. A file can be varied in three ways: fixture fields change
// keys and tensors together, tensor edits act while the fixture is written, and key edits run
// after it, so they override what it wrote and leave the tensors as they were. That last order is
// what lets a key contradict the rest of the file. The session test goes one step further and
// follows the decoder cache of a loaded model through reuse and replacement.
Loaded load(const MoonshineStreamingFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_written<MoonshineStreamingModel>(
        [&](GgufWriter & w) {
            f.fill(w, tensors);
            if (keys) keys(w);
        },
        "moonshine_streaming.gguf");
}

TEST(MoonshineStreamingLoad, DefaultFileLoadsWithHparamsCapabilitiesAndWeights) {
    const Loaded l = load(MoonshineStreamingFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const MoonshineStreamingModel & m = l.m();
    EXPECT_EQ(m.variant, "moonshine-streaming");
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_GT(m.load_us, 0);
    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.streaming);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // A position is one encoder frame, and an encoder frame is four frames of 80 samples after two
    // halvings. 64 * 320 = 20480 samples, which at 16 kHz is 1280 ms.
    EXPECT_EQ(caps.max_audio_ms, 1280u);  // 64 frames of 320 samples

    const HParams & hp = m.hparams;
    EXPECT_EQ(hp.enc_n_kv_heads, 2);
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_EQ(hp.encoder_hidden_size, 16);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    // Derived from the frame length and the sample rate: 80 samples at 16000 per second.
    EXPECT_FLOAT_EQ(hp.frame_ms, 5.0f);
    EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{16, 4, 16, 0}));
    EXPECT_FALSE(hp.adapter_has_proj);
    EXPECT_TRUE(hp.cap_streaming);
    ASSERT_EQ(m.weights.enc_blocks.size(), 2u);
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    // Encoder and decoder are both 16 wide here, so the adapter needs no projection and the
    // pointer stays null.
    EXPECT_EQ(m.weights.adapter_proj, nullptr);
    // In ggml ne[1] counts rows: one row per position here, and one per vocabulary entry in the
    // output head.
    EXPECT_EQ(m.weights.pos_emb->ne[1], 64);
    EXPECT_EQ(m.weights.lm_head->ne[1], 24);
    EXPECT_NE(m.weights.dec_blocks[1].fc2_b, nullptr);
}

TEST(MoonshineStreamingLoad, FileValuesThatLoad) {
    // setup changes the fixture before anything is written, keys edits the written keys, and check
    // looks at the loaded model.
    struct Case {
        const char * label;
        std::function<void(MoonshineStreamingFixture &)> setup;
        KeyEdit keys;
        std::function<void(const MoonshineStreamingModel &)> check;
    };
    // setup is called without a test for emptiness, and calling an empty std::function throws, so
    // a case without a setup passes this. An empty keys is fine because load tests it.
    auto none = [](MoonshineStreamingFixture &) {};
    const Case cases[] = {
        {"variant from the file",
         [](MoonshineStreamingFixture & f) { f.variant = "streaming-tiny"; },
         {},
         [](const MoonshineStreamingModel & m) { EXPECT_EQ(m.variant, "streaming-tiny"); }},
        {"1500 positions of 80 samples",
         [](MoonshineStreamingFixture & f) { f.max_position = 1500; },
         {},
         [](const MoonshineStreamingModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 30000u); }},
        {"long frames capped at 250 ms",
         [](MoonshineStreamingFixture & f) {
             // Four frames of 2000 samples are 8000 samples or 500 ms per position, which would
             // give 50000 ms for 100 positions. With the cap of 250 ms each, the limit is 25000
             // ms.
             f.max_position = 100;
             f.frame_len = 2000;
         },
         {},
         [](const MoonshineStreamingModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 25000u); }},
        {"wider encoder with a projection",
         [](MoonshineStreamingFixture & f) {
             // Both fields go together: a wider encoder without the projection is refused, as a
             // case of the next test shows.
             f.enc_d_model = 24;
             f.adapter_proj = true;
         },
         {},
         [](const MoonshineStreamingModel & m) {
             EXPECT_EQ(m.hparams.encoder_hidden_size, 24);
             ASSERT_NE(m.weights.adapter_proj, nullptr);
             // The projection's rows are its output, so their number is the decoder's width.
             EXPECT_EQ(m.weights.adapter_proj->ne[1], 16);
         }},
        {"unsigned windows and options", none,
         [](GgufWriter & w) {
             // The same key is accepted with signed or unsigned elements and ends up as int32 in
             // both cases. Setting it again replaces the array the fixture wrote.
             const std::vector<uint32_t> windows = {8, 2, 8, 2};
             gguf_set_arr_data(w.raw(), "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_UINT32,
                               windows.data(), windows.size());
             w.u32("stt.moonshine_streaming.encoder.n_kv_heads", 1).boolean("stt.capability.streaming", false);
             // The hidden size written here equals the encoder's width of 16; another value would
             // be refused as a disagreement.
             w.f32("stt.moonshine_streaming.cmvn_eps", 1e-3f).u32("stt.moonshine_streaming.encoder_hidden_size", 16);
         },
         [](const MoonshineStreamingModel & m) {
             EXPECT_EQ(m.hparams.sliding_windows, (std::vector<int32_t>{8, 2, 8, 2}));
             EXPECT_EQ(m.hparams.enc_n_kv_heads, 1);
             EXPECT_FLOAT_EQ(m.hparams.cmvn_eps, 1e-3f);
             EXPECT_FALSE(m.caps.streaming);
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        MoonshineStreamingFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys);
        // Must stop here on failure, since check reads the model and a failed load leaves none.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        c.check(l.m());
    }
}

TEST(MoonshineStreamingLoad, BrokenFilesAreRefused) {
    // message is looked for in the log. Broken keys give the whole line, while missing or
    // misshapen tensors give just the tensor's name.
    struct Mutation {
        const char * label;
        KeyEdit keys;
        TensorEdit tensors;
        const char * message;
    };
    const std::string k = "stt.moonshine_streaming.";
    // Each case breaks one rule and leaves the others intact, so that its own message is the one
    // logged. The encoder's heads may be narrower than its width, so 2 * 9 = 18 against 16 is
    // needed to fail, while the decoder's must match exactly and 2 * 4 = 8 fails. Ids end at 23 in
    // a vocabulary of 24, so 24 is the first one outside, and 0x80000000 turns negative as a
    // signed 32-bit id.
    const Mutation cases[] = {
        {"head size missing",
         drop_key("stt.moonshine_streaming.encoder.head_dim"),
         {},
         "3 moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.head_dim\" missing or wrong type"},
        {"rope theta as an integer",
         set_u32("stt.moonshine_streaming.rope_theta", 10000),
         {},
         "3 moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
        {"windows as floats",
         [](GgufWriter & w) {
             // Four values are the right number for two layers, so the element type is the only
             // thing wrong; 6 is the gguf number for 32-bit floats.
             w.f32s("stt.moonshine_streaming.encoder.sliding_windows", {1, 2, 3, 4});
         },
         {},
         "3 moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not "
         "u32/i32 (got 6)"},
        {"no encoder heads",
         set_u32("stt.moonshine_streaming.encoder.n_heads", 0),
         {},
         "3 moonshine_streaming: encoder hparams must be positive"},
        {"encoder narrower than its heads",
         set_u32("stt.moonshine_streaming.encoder.head_dim", 9),
         {},
         "3 moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"decoder heads do not make its width",
         set_u32("stt.moonshine_streaming.decoder.head_dim", 4),
         {},
         "3 moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
        {"positions past the bound",
         set_u32("stt.moonshine_streaming.decoder.max_position_embeddings", 10000000),
         {},
         "3 moonshine_streaming: max_position_embeddings=10000000 exceeds the supported 4096"},
        {"relu encoder",
         set_str("stt.moonshine_streaming.encoder.activation", "relu"),
         {},
         "3 moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"tied head",
         [](GgufWriter & w) { w.boolean("stt.moonshine_streaming.decoder.tie_word_embeddings", true); },
         {},
         "3 moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"rotary past the head",
         set_f32("stt.moonshine_streaming.partial_rotary_factor", 1.5f),
         {},
         "3 moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"no frame length",
         set_u32("stt.moonshine_streaming.encoder.frame_len", 0),
         {},
         "3 moonshine_streaming: invalid encoder frame_len=0"},
        {"a window too many",
         set_i32s("stt.moonshine_streaming.encoder.sliding_windows", {16, 4, 16, 0, 1}),
         {},
         "3 moonshine_streaming: encoder.sliding_windows length 5 != 2 * n_layers (2)"},
        {"a window that admits no frame",
         set_i32s("stt.moonshine_streaming.encoder.sliding_windows", {16, 4, 0, 1}),
         {},
         "3 moonshine_streaming: encoder layer 1 window (left 0, right 1) admits no frame"},
        {"hidden size disagrees",
         set_u32("stt.moonshine_streaming.encoder_hidden_size", 32),
         {},
         "3 moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (16)"},
        {"widths differ without a projection",
         [](GgufWriter & w) {
             // The head size is raised along with the width. 2 * 16 = 32 satisfies the decoder's
             // own check, and loading gets as far as comparing it with the encoder's 16.
             w.u32("stt.moonshine_streaming.decoder.d_model", 32).u32("stt.moonshine_streaming.decoder.head_dim", 16);
         },
         {},
         "3 moonshine_streaming: encoder d_model (16) != decoder d_model (32) and the adapter has no projection"},
        {"negative special id",
         set_u32("stt.moonshine_streaming.eos_token_id", 0x80000000u),
         {},
         "3 moonshine_streaming: special token IDs must be set"},
        {"special id past the vocabulary",
         set_u32("stt.moonshine_streaming.decoder_start_token_id", 24),
         {},
         "3 moonshine_streaming: decoder_start_token_id=24 outside the vocabulary (vocab_size=24)"},
        {"projection promised but missing",
         [](GgufWriter & w) { w.boolean("stt.moonshine_streaming.adapter_has_proj", true); },
         {},
         "adapter.proj.weight"},
        {"head missing", {}, drop_tensor("dec.lm_head.weight"), "dec.lm_head.weight"},
        {"encoder block query of the decoder's shape",
         {},
         reshape("enc.blocks.1.attn.q.weight", {16, 24}),
         "enc.blocks.1.attn.q.weight"},
    };
    for (const Mutation & c : cases) {
        SCOPED_TRACE(c.label);
        const Loaded l = load(MoonshineStreamingFixture{}, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused load hands out no model, so the caller has nothing to free.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "(nothing logged)" : l.log.back());
    }
}

TEST(MoonshineStreamingLoad, SessionsAndTheirDecoderCaches) {
    const Loaded l = load(MoonshineStreamingFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const MoonshineStreamingModel & m = l.m();
    // Each pass asks for one cache type and names the ggml type its tensors must then have.
    for (const auto [kv_type, element] :
         {std::pair{SORNAK_KV_F32, GGML_TYPE_F32}, std::pair{SORNAK_KV_F16, GGML_TYPE_F16}}) {
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = 3;
        sp.kv_type = kv_type;
        sornak_session * raw = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &raw), SORNAK_STATUS_OK);
        // Takes ownership at once, so the session is freed at the end of each pass, or on an early
        // return, while the model still exists.
        std::unique_ptr<sornak_session, test::SessionFree> session(raw);
        auto & s = *dynamic_cast<MoonshineStreamingSession *>(raw);
        EXPECT_EQ(s.n_threads, 3);
        EXPECT_EQ(s.kv.buffer, nullptr);  // made on first use

        ASSERT_EQ(kv_cache_prepare(s, m, 10), SORNAK_STATUS_OK);
        EXPECT_EQ(s.kv.k_self->type, element);
        // Layers times width times length: the self cache has 64 rows per layer, one per position,
        // and the cross cache below has the 10 frames asked for.
        EXPECT_EQ(ggml_nelements(s.kv.k_self), 2 * 16 * 64);
        EXPECT_EQ(ggml_nelements(s.kv.k_cross), 2 * 16 * 10);
        const ggml_backend_buffer_t first = s.kv.buffer;
        // Stands for tokens left by an earlier decode. The next call keeps the buffer, since the
        // length is the same, but has to set the count back to 0, or a new decode would start
        // behind five old rows.
        s.kv.n_past = 5;
        ASSERT_EQ(kv_cache_prepare(s, m, 10), SORNAK_STATUS_OK);
        EXPECT_EQ(s.kv.buffer, first);
        EXPECT_EQ(s.kv.n_past, 0);
        // A different encoder length does not fit the cross tensors, so the cache is made anew for
        // 12 frames.
        ASSERT_EQ(kv_cache_prepare(s, m, 12), SORNAK_STATUS_OK);
        EXPECT_EQ(s.kv.T_enc, 12);

        // A batch's caches of the same cross length hold several sequences and a shorter context.
        kv_cache_free(&s.kv);
        // The cross length is 12 as in the last call, so comparing lengths alone would keep this
        // cache. It has three sequences and a context of 32, and kv_cache_prepare must replace it
        // by one sequence and 64 rows.
        ASSERT_TRUE(kv_cache_init_batched(&s.kv, m.backends.primary, 32, 12, 16, 2, 3, element));
        ASSERT_EQ(kv_cache_prepare(s, m, 12), SORNAK_STATUS_OK);
        EXPECT_EQ(s.kv.batch, 1);
        EXPECT_EQ(s.kv.n_ctx, 64);
    }
    auto scripted = test::load_scripted_model();
    sornak_session * other = nullptr;
    // The model belongs to another architecture. It has to be refused with an error, and the
    // output pointer must stay null so that the caller does not free or use it.
    EXPECT_EQ(init_context(scripted.get(), nullptr, &other), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace sornak::moonshine_streaming
