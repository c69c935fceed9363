// Loading voxtral_realtime model files through the public load call: hyper-parameters, prompt
// ids, capabilities, session set-up, and one refusal per broken key or tensor (the mended ones
// among them: ids outside the vocabulary, a vocabulary too small for the fixed ids, a projector
// that stacks no frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/small_session.h"
#include "support/voxtral_realtime_fixture.h"

namespace sornak::voxtral_realtime {
namespace {

using test::GgufWriter;
using test::VoxtralRealtimeFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<Model>;

// Loads fixture model files, whole or with chosen keys and tensors altered, and checks what comes
// out: a filled model on success, or a status, no model and a logged message on refusal. A key
// edit works on the GGUF writer and a tensor edit on one tensor at a time, returning false to
// leave it out; with neither, the fixture's own file is loaded. The first two tests cover the
// default file and its optional keys, and the last runs a table of broken files through the same
// load call. Every load stands alone, so the cases can be reordered freely.
Loaded load(const VoxtralRealtimeFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<Model>(f, "vr.gguf", keys, tensors);
}

// Expected ids are looked up by piece in the fixture's vocabulary, so the checks still hold if its
// pieces are reordered.
int32_t id(const std::string & piece) { return VoxtralRealtimeFixture::id(piece); }

// Beyond the fields read from the file, this covers what the load derives from them and the state
// a new session starts in.
TEST(VoxtralRealtimeLoad, DefaultFileLoadsWithItsIdsAndCapabilities) {
    const Loaded l = load({});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Model & m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.prompt_ids.bos_id, id("<s>"));
    EXPECT_EQ(m.prompt_ids.eos_id, id("</s>"));
    EXPECT_EQ(m.prompt_ids.streaming_pad_id, id("[STREAMING_PAD]"));
    EXPECT_EQ(m.prompt_ids.n_left_pad_tokens, 32);
    EXPECT_EQ(m.hparams.default_delay, 6);
    // At the 16000 Hz checked below, 1280 samples make one token stand for 80 ms of audio.
    EXPECT_EQ(samples_per_token(m.hparams), 1280);
    EXPECT_TRUE(m.caps.streaming);
    EXPECT_TRUE(m.caps.realtime);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_TRUE(m.mel.has_value());
    // The table of broken files relies on there being two layers: it damages decoder layer 1 and,
    // in two cases, layer 0 along with it.
    EXPECT_EQ(m.weights.dec_layers.size(), 2u);
    const auto session = test::small_session(l.model.get());
    ASSERT_TRUE(session);
    // The public call hands back a base session; the cast both proves that this architecture made
    // it and gives access to its own fields.
    const auto * s = dynamic_cast<const Session *>(session.get());
    ASSERT_NE(s, nullptr);
    // The decoder's cache already has its size here, before any audio has been fed.
    EXPECT_EQ(s->dec_kv.n_ctx, 2048);
    // No scales have been computed yet. The marker has to be negative because 0 is a delay that
    // can be asked for; with 0 here, a first request for delay 0 would look as if it were already
    // met.
    EXPECT_EQ(s->ada_delay, -1);
}

// A key left out and a key with a bad value are different matters: the pad id and the tying flag
// may be absent, yet the table below shows both refused when they are present and wrong.
TEST(VoxtralRealtimeLoad, OptionalKeysAndTheVariant) {
    VoxtralRealtimeFixture own;
    own.variant = "vr-small";
    EXPECT_EQ(load(own).m().variant, "vr-small");
    VoxtralRealtimeFixture no_pad;
    no_pad.write_pad_id = false;
    const Loaded l = load(no_pad);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // Without its key the pad id falls back to 32.
    EXPECT_EQ(l.m().prompt_ids.streaming_pad_id, 32);
    // A missing flag counts as tied. An explicit false is refused, as the untied head case below
    // shows.
    EXPECT_EQ(load({}, drop_key("stt.voxtral_realtime.decoder.tie_word_embeddings")).status, SORNAK_STATUS_OK);
    // The default file loads with streaming on, so a false here shows that the capability follows
    // the file's key and is not fixed by the architecture.
    EXPECT_FALSE(load({}, [](GgufWriter & w) { w.boolean("stt.capability.streaming", false); }).m().caps.streaming);
}

// A vocabulary of `n` pieces whose bos, eos and pad are 1, 2 and 3.
KeyEdit small_vocabulary(int n) {
    // Captures by value, since the returned edit runs after n has gone out of scope.
    return [=](GgufWriter & w) {
        std::vector<std::string> pieces;
        for (int i = 0; i < n; ++i) pieces.push_back("p" + std::to_string(i));
        w.strs("tokenizer.ggml.tokens", pieces);
        w.i32s("tokenizer.ggml.token_type", std::vector<int32_t>(static_cast<size_t>(n), 1));
        w.strs("tokenizer.ggml.merges", {});
        w.u32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2);
        // The decoder's size has to change along with the token list, or the file would also be at
        // fault for a tokenizer and decoder that disagree. With 20 pieces, ids 1, 2 and 3 all fit,
        // which leaves the fixed id 32 as the one out of range.
        w.u32("stt.voxtral_realtime.streaming_pad_token_id", 3).u32("stt.voxtral_realtime.decoder.vocab_size", n);
    };
}

// Each case starts from the default file and breaks it by its own edits, then expects a particular
// message. The status is the same for all of them, so the message alone tells whether the intended
// check refused the file.
TEST(VoxtralRealtimeLoad, BrokenFilesAreRefusedWithTheirMessage) {
    // Taken from the fixture's tokenizer, so the sizes and the first id out of range in the
    // messages follow it when the vocabulary grows.
    const int32_t vocab = VoxtralRealtimeFixture::tokenizer().size();
    const std::string n = std::to_string(vocab);
    // An empty keys or tensors member means no edit of that kind, just like the defaults of load.
    // The text in what is used for the trace of a failing case and has no effect on the load.
    struct Case {
        const char * what;
        KeyEdit keys;
        TensorEdit tensors;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"required key missing",
         drop_key("stt.voxtral_realtime.encoder.sliding_window"),
         {},
         "stt.voxtral_realtime.encoder.sliding_window"},
        {"required float of another type",
         set_u32("stt.voxtral_realtime.encoder.rope_theta", 1),
         {},
         "stt.voxtral_realtime.encoder.rope_theta"},
        {"pad id of another type",
         set_str("stt.voxtral_realtime.streaming_pad_token_id", "x"),
         {},
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"zero encoder window",
         set_u32("stt.voxtral_realtime.encoder.sliding_window", 0),
         {},
         "voxtral_realtime: encoder hparams must be positive"},
        {"fewer key heads in the encoder",
         set_u32("stt.voxtral_realtime.encoder.n_kv_heads", 1),
         {},
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector input of another width",
         set_u32("stt.voxtral_realtime.projector.input_dim", 48),
         {},
         "voxtral_realtime: projector input_dim (48) != enc_d_model*downsample (64)"},
        {"zero downsampling with a zero-width projector",
         [](GgufWriter & w) {
             // Both keys go to zero together on purpose. With the factor alone at 0, the width
             // check would fail as well, since 64 is not 0; with both at 0 it compares 0 with 0
             // and passes, so the positivity check has to catch the file.
             w.u32("stt.voxtral_realtime.projector.downsample_factor", 0);
             w.u32("stt.voxtral_realtime.projector.input_dim", 0);
         },
         {},
         "voxtral_realtime: projector hparams must be positive"},
        {"zero audio length per token",
         set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0),
         {},
         "voxtral_realtime: projector hparams must be positive"},
        {"zero decoder heads",
         set_u32("stt.voxtral_realtime.decoder.n_heads", 0),
         {},
         "voxtral_realtime: decoder hparams must be positive"},
        {"query heads not a multiple of key heads",
         set_u32("stt.voxtral_realtime.decoder.n_kv_heads", 3),
         {},
         "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        {"untied head",
         [](GgufWriter & w) { w.boolean("stt.voxtral_realtime.decoder.tie_word_embeddings", false); },
         {},
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder activation",
         set_str("stt.voxtral_realtime.decoder.hidden_act", "gelu"),
         {},
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder activation",
         set_str("stt.voxtral_realtime.encoder.hidden_act", "relu"),
         {},
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector activation",
         set_str("stt.voxtral_realtime.projector.hidden_act", "silu"),
         {},
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time embedding of another width",
         set_u32("stt.voxtral_realtime.time.embed_dim", 16),
         {},
         "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
        {"front end",
         set_str("stt.frontend.type", "fbank"),
         {},
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"decoder vocabulary other than the tokenizer's",
         set_u32("stt.voxtral_realtime.decoder.vocab_size", static_cast<uint32_t>(vocab + 1)),
         {},
         "voxtral_realtime: tokenizer vocab (" + n + ") != decoder vocab_size (" + std::to_string(vocab + 1) + ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), {}, "voxtral_realtime: tokenizer missing bos/eos id"},
        {"pad id outside the vocabulary",
         set_u32("stt.voxtral_realtime.streaming_pad_token_id", static_cast<uint32_t>(vocab)),
         {},
         "voxtral_realtime: streaming_pad token id " + n + " is outside the vocabulary (" + n + " tokens)"},
        {"pad id past 2^31",
         set_u32("stt.voxtral_realtime.streaming_pad_token_id", 0x80000000u),
         {},
         "voxtral_realtime: invalid streaming_pad token id"},
        {"a vocabulary without the fixed draft id",
         small_vocabulary(20),
         {},
         "voxtral_realtime: draft filler token id 32 is outside the vocabulary (20 tokens)"},
        {"missing conv bias",
         {},
         drop_tensor("enc.conv.1.bias"),
         "voxtral_realtime: missing tensor \"enc.conv.1.bias\""},
        {"encoder layer without its query bias",
         {},
         drop_tensor("enc.blocks.1.attn.q.bias"),
         "voxtral_realtime: missing tensor \"enc.blocks.1.attn.q.bias\""},
        {"encoder gate and up of different types",
         {},
         retype("enc.blocks.0.ffn.gate.weight", GGML_TYPE_F16),
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
        {"no time conditioning",
         {},
         drop_tensor("dec.blocks.1.ada.linear_2.weight"),
         "voxtral_realtime: missing tensor \"dec.blocks.1.ada.linear_2.weight\""},
        {"decoder gate and up of different types",
         {},
         retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        // A layer's time conditioning is bound with the layer, before the next layer's tensors.
        {"layer 0 without its time conditioning, layer 1 with gate and up of different types",
         {},
         [](test::FixtureTensor & t) {
             // The edit sees every tensor by reference, so it can retype one and drop another in a
             // single pass. Both layers are now broken, and the message must name layer 0; binding
             // all the layers first and the time conditioning afterwards would report layer 1's
             // type mismatch instead.
             if (t.name == "dec.blocks.1.ffn.gate.weight") t.type = GGML_TYPE_F16;
             return t.name != "dec.blocks.0.ada.linear_1.weight";
         },
         "voxtral_realtime: missing tensor \"dec.blocks.0.ada.linear_1.weight\""},
        {"layer 0 without its time conditioning, layer 1 without its attention norm",
         {},
         [](test::FixtureTensor & t) {
             // The same order with two missing tensors: layer 0's conditioning has to be reported
             // before layer 1's norm is looked for.
             return t.name != "dec.blocks.0.ada.linear_2.weight" && t.name != "dec.blocks.1.norm_attn.weight";
         },
         "voxtral_realtime: missing tensor \"dec.blocks.0.ada.linear_2.weight\""},
        {"inverse frequencies of another length",
         {},
         reshape("dec.time_embed.inv_freq", {8}),
         "voxtral_realtime: tensor \"dec.time_embed.inv_freq\" shape mismatch"},
        {"half-precision decoder norm",
         {},
         retype("dec.blocks.0.norm_ffn.weight", GGML_TYPE_F16),
         "voxtral_realtime: tensor \"dec.blocks.0.norm_ffn.weight\" type mismatch"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load({}, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand back a half-built model beside the error status.
        EXPECT_FALSE(l.model);
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
    // The decoder's type mismatch names the side and the layer, and nothing more.
    const Loaded mixed = load({}, {}, retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16));
    // The table retypes the gate; here the up projection is the odd one, and the message must be
    // the same, since it is the pair that disagrees.
    ASSERT_EQ(mixed.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    const std::string line = "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1";
    // Any log line will do, as the load may write others around it.
    EXPECT_TRUE(std::any_of(mixed.log.begin(), mixed.log.end(), [&](const std::string & l) {
        // Compares the end of the line, so a prefix from the logger is allowed but text after the
        // layer number is not: "at layer 1 (f16)" would fail. The length test comes first because
        // the sizes are unsigned, and a shorter line would make the subtraction wrap to a huge
        // offset, for which compare throws.
        return l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0;
    }));
}

}  // namespace
}  // namespace sornak::voxtral_realtime
