// The speech-LLM decoder keys: each prefix's values land in their fields, a file is refused for its
// first bad key in reading order (the message a hostile file gets), each half of the reader takes
// only its own keys, and each check stops where the architectures that call it expect.
#include "speech_llm/lm_decoder_hparams.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace sornak::speech_llm {
namespace {

constexpr const char * kReadOrder[] = {"n_layers",
                                       "hidden_size",
                                       "intermediate_size",
                                       "n_heads",
                                       "n_kv_heads",
                                       "head_dim",
                                       "hidden_act",
                                       "rms_norm_eps",
                                       "rope_theta",
                                       "max_position_embeddings",
                                       "tie_word_embeddings",
                                       "vocab_size"};
constexpr size_t kFirstContextKey = 9;  // max_position_embeddings
constexpr size_t kTie = 10;
constexpr size_t kKeys = std::size(kReadOrder);

// Good values, told apart by `base`: u32 keys base + position + 1, f32 keys base + position + 0.5,
// the activation "act<base>". tie_word_embeddings is left to the tests.
void write_keys(test::GgufWriter & w, const std::string & prefix, size_t from, size_t to, uint32_t base = 0) {
    for (size_t i = from; i < to; ++i) {
        const std::string name = kReadOrder[i], key = prefix + name;
        if (name == "hidden_act")
            w.str(key, "act" + std::to_string(base));
        else if (name == "rms_norm_eps" || name == "rope_theta")
            w.f32(key, static_cast<float>(base + i) + 0.5f);
        else if (i != kTie)
            w.u32(key, static_cast<uint32_t>(base + i + 1));
    }
}

auto fields(const LmDecoderFields & d) {
    return std::tie(d.dec_n_layers, d.hidden_size, d.intermediate_size, d.dec_n_heads, d.n_kv_heads, d.head_dim,
                    d.hidden_act, d.rms_norm_eps, d.rope_theta, d.max_position_embeddings, d.tie_word_embeddings,
                    d.vocab_size);
}

TEST(LmDecoderKeys, EachPrefixReadsItsOwnValues) {
    test::GgufWriter w;
    write_keys(w, "stt.a.decoder.", 0, kKeys, 100);
    write_keys(w, "stt.b.text.", 0, kKeys, 200);
    w.boolean("stt.b.text.tie_word_embeddings", true);
    struct Case {
        const char * prefix;
        uint32_t base;
        TieDefault tie_default;
        bool tied;
    };
    const Case cases[] = {
        {"stt.a.decoder.", 100, TieDefault::kTied, true},  // no tie key: the default
        {"stt.a.decoder.", 100, TieDefault::kUntied, false},
        {"stt.b.text.", 200, TieDefault::kUntied, true},  // the file's tie key
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.prefix);
        const int32_t b = static_cast<int32_t>(c.base);
        LmDecoderFields want;
        want.dec_n_layers = b + 1;
        want.hidden_size = b + 2;
        want.intermediate_size = b + 3;
        want.dec_n_heads = b + 4;
        want.n_kv_heads = b + 5;
        want.head_dim = b + 6;
        want.hidden_act = "act" + std::to_string(b);
        want.rms_norm_eps = static_cast<float>(b) + 7.5f;
        want.rope_theta = static_cast<float>(b) + 8.5f;
        want.max_position_embeddings = b + 10;
        want.tie_word_embeddings = c.tied;
        want.vocab_size = b + 12;
        LmDecoderFields got;
        got.tie_word_embeddings = !c.tied;
        test::LogCapture log;
        EXPECT_EQ(read_lm_decoder_keys(w.raw(), c.prefix, "m", c.tie_default, &got), SORNAK_STATUS_OK);
        EXPECT_EQ(fields(got), fields(want));
        EXPECT_TRUE(log.lines.empty());
    }
}

// The keys before the faulty one present, those after it absent: the faulty one is the only one
// named, by the whole reader and by the half that reads it.
TEST(LmDecoderKeys, TheFirstBadKeyInReadingOrderIsTheOneNamed) {
    const std::string p = "stt.x.decoder.";
    for (size_t bad = 0; bad < kKeys; ++bad) {
        SCOPED_TRACE(kReadOrder[bad]);
        const bool in_context = bad >= kFirstContextKey;
        test::GgufWriter whole, half;
        write_keys(whole, p, 0, bad);
        write_keys(half, p, in_context ? kFirstContextKey : 0, bad);
        if (bad == kTie) {  // an absent tie key is no fault; one of another type is
            whole.u32(p + kReadOrder[bad], 1);
            half.u32(p + kReadOrder[bad], 1);
        }
        const std::string line = bad == kTie ? "m: optional KV \"" + p + kReadOrder[bad] + "\" has wrong type"
                                             : "m: required KV \"" + p + kReadOrder[bad] + "\" missing or wrong type";
        for (const bool whole_reader : {true, false}) {
            test::LogCapture log;
            LmDecoderFields d;
            const sornak_status st = whole_reader ? read_lm_decoder_keys(whole.raw(), p, "m", TieDefault::kTied, &d)
                                     : in_context ? read_lm_context_keys(half.raw(), p, "m", TieDefault::kTied, &d)
                                                  : read_lm_block_keys(half.raw(), p, "m", &d);
            EXPECT_EQ(st, SORNAK_STATUS_GGUF_LOAD_ERROR);
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_TRUE(log.contains(line)) << log.lines[0];
        }
    }
}

// The architectures read their own keys between the halves, so neither half may reach into the
// other's keys.
TEST(LmDecoderKeys, EachHalfReadsOnlyItsOwnKeys) {
    const std::string p = "stt.x.decoder.";
    test::GgufWriter block, context;
    write_keys(block, p, 0, kFirstContextKey);
    block.u32(p + "tie_word_embeddings", 1);
    write_keys(context, p, kFirstContextKey, kKeys);
    test::LogCapture log;
    LmDecoderFields d;
    EXPECT_EQ(read_lm_block_keys(block.raw(), p, "m", &d), SORNAK_STATUS_OK);
    EXPECT_EQ(read_lm_context_keys(context.raw(), p, "m", TieDefault::kTied, &d), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.lines.empty());
}

// Each check runs the ones before it and nothing after: the architectures call them between their
// own checks and keep their own lines for what they leave out.
TEST(LmDecoderChecks, EachStopsAtItsOwnFault) {
    LmDecoderFields good;
    good.dec_n_layers = 2;
    good.hidden_size = 32;
    good.intermediate_size = 48;
    good.dec_n_heads = 4;
    good.n_kv_heads = 2;
    good.head_dim = 8;
    good.hidden_act = "swish";
    struct Case {
        const char * what;
        void (*fault)(LmDecoderFields &);
        const char * sizes;  // each check's line, "" when it passes
        const char * heads;
        const char * decoder;
        const char * rotary;
    };
    const Case cases[] = {
        {"good", [](LmDecoderFields &) {}, "", "", "", ""},
        {"no key heads", [](LmDecoderFields & d) { d.n_kv_heads = 0; }, "m: decoder hparams must be positive",
         "m: decoder hparams must be positive", "m: decoder hparams must be positive", ""},
        {"no layers and a gelu",
         [](LmDecoderFields & d) {
             d.dec_n_layers = 0;
             d.hidden_act = "gelu";
         },
         "m: decoder hparams must be positive", "m: decoder hparams must be positive",
         "m: decoder hparams must be positive", ""},
        {"uneven heads", [](LmDecoderFields & d) { d.n_kv_heads = 3; }, "",
         "m: n_heads (4) not divisible by n_kv_heads (3)", "m: n_heads (4) not divisible by n_kv_heads (3)", ""},
        {"a gelu", [](LmDecoderFields & d) { d.hidden_act = "gelu"; }, "", "",
         "m: unsupported decoder hidden_act \"gelu\" (only silu/swish)", ""},
        {"odd head width", [](LmDecoderFields & d) { d.head_dim = 9; }, "", "", "",
         "m: decoder head_dim (9) must be even for the rotary embedding"},
    };
    for (const Case & c : cases) {
        LmDecoderFields d = good;
        c.fault(d);
        const std::pair<const char *, sornak_status (*)(const char *, const LmDecoderFields &)> checks[] = {
            {c.sizes, check_lm_sizes},
            {c.heads, check_lm_heads},
            {c.decoder, check_lm_decoder},
            {c.rotary, check_lm_rotary_width}};
        for (size_t i = 0; i < std::size(checks); ++i) {
            SCOPED_TRACE(std::string(c.what) + ", check " + std::to_string(i));
            const std::string line = checks[i].first;
            test::LogCapture log;
            EXPECT_EQ(checks[i].second("m", d), line.empty() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR);
            ASSERT_EQ(log.lines.size(), line.empty() ? 0u : 1u);
            for (const std::string & logged : log.lines) EXPECT_NE(logged.find(line), std::string::npos) << logged;
        }
    }
}

}  // namespace
}  // namespace sornak::speech_llm
