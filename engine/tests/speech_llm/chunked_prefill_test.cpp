// The family's chunked prefill against a numpy reference written from the formulas: a prompt with
// audio rows in place of its placeholders goes into the cache chunk by chunk, its audio handed to
// the chunk graphs in either form (the keep-weight rows of every chunk row, or the chunk's own
// audio rows spliced in), and the last chunk's logits equal the reference's after the whole
// prompt, whatever the chunk size; the chunk geometry the builders see; a graph not built.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "graph/causal_lm_decoder.h"
#include "graph/helpers.h"
#include "model/session.h"
#include "speech_llm/prompt_decode.h"
#include "support/backend.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/tiny_lm.h"

namespace sornak::speech_llm {
namespace {

using test::Array;

// The Python module the reference script calls as ref.
const std::string kLmRef = SORNAK_TEST_PYTHON_DIR "/causal_lm_ref.py";

// Frees the cache on every way out of a scope, including the early return of a failed ASSERT.
struct CacheOwner {
    KvCache c;
    ~CacheOwner() { causal_lm::kv_free(&c); }
};

// Copies pointers and sizes only. The weights keep the tensors and must outlive the decoder.
LmDecoder decoder_of(const test::LmWeights & w) {
    LmDecoder d;
    d.token_embd = w.embedding;
    d.output_norm = w.out_norm;
    d.head = w.head;
    d.blocks = w.blocks;
    d.hp = w.hp;
    d.hidden = w.shape.hidden;
    d.vocab = w.shape.vocab;
    return d;
}

// The two ways a chunk graph can take its audio. The first handles audio rows anywhere in the
// chunk; the second takes a single unbroken run.
enum class Form { kKeepWeights, kSpliced };

// A chunk graph of either form, the core's blocks between the inputs and the head.
PromptChunkBuilder builder(const LmDecoder & dec, Form form, std::vector<PromptChunk> * seen) {
    // The decoder and the list are captured by reference, so both must outlive the returned
    // builder. Every call is recorded, which lets the tests count the chunks and inspect their
    // geometry.
    return [&dec, form, seen](ggml_context * ctx, const KvCache & cache, const PromptChunk & c) {
        seen->push_back(c);
        PromptChunkGraph g;
        g.positions = new_input(ctx, GGML_TYPE_I32, "positions", c.length);
        g.kv_idx = new_input(ctx, GGML_TYPE_I64, "kv_idx", c.length);
        // One row per token of the chunk and one column per cache cell visible to it. The second
        // chunk of 5 has 5 tokens behind it, so its mask is 10 wide and 5 high.
        g.mask = new_input(ctx, GGML_TYPE_F16, "mask", c.n_kv, c.length);
        // A spliced chunk of audio rows alone reads no token.
        const bool audio_only = form == Form::kSpliced && c.n_audio == c.length;
        ggml_tensor * x = nullptr;
        if (!audio_only) {
            g.ids = new_input(ctx, GGML_TYPE_I32, "ids", c.length);
            x = ggml_get_rows(ctx, dec.token_embd, g.ids);
        }
        // With the 12-row spliced prompt, whose audio is rows 3 to 7, chunks of 4 make the second
        // chunk all audio. Chunks of 5 give a first chunk with audio_first 3 and n_audio 2, a
        // second with 0 and 3, and a third with no audio, which falls through every branch and
        // keeps its token rows.
        if (audio_only) {
            x = g.audio = new_input(ctx, GGML_TYPE_F32, "audio", dec.hidden, c.n_audio);
        } else if (form == Form::kKeepWeights) {
            g.audio_dense = new_input(ctx, GGML_TYPE_F32, "dense", dec.hidden, c.length);
            g.keep_mask = new_input(ctx, GGML_TYPE_F32, "keep", 1, c.length);
            x = causal_lm::blend_audio_rows(ctx, x, g.keep_mask, g.audio_dense);
        } else if (c.n_audio > 0) {
            g.audio = new_input(ctx, GGML_TYPE_F32, "audio", dec.hidden, c.n_audio);
            // The last argument is the number of rows after the audio: 5 - 0 - 3 = 2 for the
            // second chunk of 5.
            x = causal_lm::splice_audio_rows(ctx, x, g.audio, c.audio_first, c.n_audio,
                                             c.length - c.audio_first - c.n_audio);
        }
        // Created before the blocks because chunk_blocks is handed the graph as well as the
        // context.
        g.graph = ggml_new_graph_custom(ctx, 4096, false);
        x = causal_lm::chunk_blocks(ctx, g.graph, x, dec, cache, c.length, c.n_kv, g.mask, g.positions, g.kv_idx,
                                    false);
        // Only the last chunk computes logits. Earlier ones end at the hidden rows, which are
        // still expanded into the graph so that their blocks run.
        if (c.last()) x = g.logits = causal_lm::last_row_logits(ctx, dec, x);
        ggml_build_forward_expand(g.graph, x);
        return g;
    };
}

class ChunkedPrefill : public ::testing::Test {
  protected:
    // The decoder is built from the weights, so w_ has to be declared before dec_. The setup then
    // points at dec_, which lives as long as the fixture.
    ChunkedPrefill() : w_(shape(), test::cpu_backend()), dec_(decoder_of(w_)) {
        s_.n_threads = 2;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a constructor.
        EXPECT_EQ(s_.ensure_run_scheduler({test::cpu_backend()}, 4096, "test"), SORNAK_STATUS_OK);
        setup_.lm.decoder = &dec_;
        setup_.lm.arch = "test";
        setup_.prefill_label = "test prefill";
    }

    // Static, since the constructor calls it before any member exists. The layer count must match
    // the n_layers written in the reference script.
    static test::LmShape shape() {
        test::LmShape s;
        s.n_layer = 2;
        return s;
    }

    // The reference's logits after the whole prompt, its audio rows in place.
    std::vector<float> reference(const AudioPrompt & p, const std::vector<float> & audio) {
        std::map<std::string, Array> in;
        for (const auto & [name, v] : w_.values) {
            Array a;
            const ggml_tensor * t = w_.tensors.at(name);
            // ggml lists the innermost dimension first and numpy the outermost, so the shape is
            // reversed while the data stays as it is: ne of {16, 64} becomes (64, 16).
            for (int d = ggml_n_dims(t) - 1; d >= 0; --d) a.shape.push_back(t->ne[d]);
            a.data = v;
            in[name] = a;
        }
        // Arrays carry floats, so ids and positions are converted here and turned back with
        // astype(int) in the script. Numbers this small survive exactly.
        std::vector<float> ids, at;
        for (int32_t i : p.ids()) ids.push_back(static_cast<float>(i));
        for (int64_t i : p.audio_positions()) at.push_back(static_cast<float>(i));
        in["ids"] = {{p.length()}, ids};
        in["at"] = {{p.n_audio()}, at};
        in["audio"] = {{p.n_audio(), w_.shape.hidden}, audio};
        // Looks up all token rows, overwrites those at the audio positions, decodes the prompt in
        // one pass and applies the norm and the head to the last row. No chunking is involved, so
        // one result serves every chunk size.
        const auto out = test::run_numpy(
            "hp = dict(n_head=4, n_kv_head=2, head_dim=8, rms_eps=1e-6, rope_theta=10000.0, n_layers=2)\n"
            "x = inputs['embedding'][inputs['ids'].astype(int)]\n"
            "x[inputs['at'].astype(int)] = inputs['audio']\n"
            "y, _ = ref.decode_prompt(x, inputs, hp)\n"
            "outputs['logits'] = inputs['head'] @ ref.rms_norm(y[-1], inputs['out_norm'], 1e-6)\n",
            in, kLmRef);
        return out.at("logits").data;
    }

    test::LmWeights w_;
    LmDecoder dec_;
    sornak_session s_;
    PromptDecodeSetup setup_;
};

// 3 prefix tokens, 5 audio rows, 4 suffix tokens (T = 12).
AudioPrompt spliced_prompt() {
    AudioPrompt p;
    // Token 4 is the placeholder here, and the geometry check in the test looks for that id.
    p.add({1, 2, 3}).add_audio(4, 5).add({5, 6, 7, 8});
    return p;
}

// Audio rows around a digit token, as time markers interleave them (T = 11).
AudioPrompt interleaved_prompt() {
    AudioPrompt p;
    // The audio is rows 2 to 4 and 6 to 7 with the digit at row 5. A chunk can hold both runs,
    // which a single splice cannot express, so this prompt is paired with the keep weights.
    p.add({1, 2}).add_audio(4, 3).add(9).add_audio(4, 2).add({5, 6, 7});
    return p;
}

TEST_F(ChunkedPrefill, EveryChunkSizeGivesTheLogitsOfTheWholePrompt) {
    struct Case {
        const char * what;
        AudioPrompt prompt;
        Form form;
    };
    const Case cases[] = {
        {"keep weights, audio around a digit", interleaved_prompt(), Form::kKeepWeights},
        {"spliced audio rows", spliced_prompt(), Form::kSpliced},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> audio =
            test::random_values(static_cast<size_t>(c.prompt.n_audio() * w_.shape.hidden), 31, 0.5f);
        const std::vector<float> want = reference(c.prompt, audio);
        // For 12 tokens these sizes give 12, 3, 3, 2 and 1 chunks. They cover one row at a time,
        // an even division, a short last chunk, a last chunk of a single token, and the whole
        // prompt at once.
        for (const int32_t chunk : {1, 4, 5, c.prompt.length() - 1, c.prompt.length()}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk));
            // A new cache for each size, as prefill must start from n_past 0.
            CacheOwner kv;
            ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 32, 2, 8, 2, 0));
            std::vector<PromptChunk> seen;
            std::vector<float> logits;
            test::LogCapture log;
            ASSERT_EQ(
                prefill_chunked(s_, kv.c, c.prompt, audio.data(), chunk, builder(dec_, c.form, &seen), setup_, &logits),
                SORNAK_STATUS_OK);
            // Two implementations round differently, hence the tolerance.
            test::expect_close(logits, want, 2e-3f, 2e-3f);
            EXPECT_EQ(kv.c.n_past, c.prompt.length());
            // Division rounded up: 12 tokens in chunks of 5 give 16 / 5 = 3, with lengths 5, 5 and
            // 2.
            const int count = (c.prompt.length() + chunk - 1) / chunk;
            ASSERT_EQ(static_cast<int>(seen.size()), count);
            EXPECT_TRUE(log.contains("test prefill: " + std::to_string(c.prompt.length()) + " tokens in " +
                                     std::to_string(count) + " chunks of " + std::to_string(chunk)));
            int audio_rows = 0;
            for (int j = 0; j < count; ++j) {
                const PromptChunk & k = seen[static_cast<size_t>(j)];
                EXPECT_EQ(k.index, j);
                EXPECT_EQ(k.count, count);
                EXPECT_EQ(k.n_past, j * chunk);
                EXPECT_EQ(k.n_kv, k.n_past + k.length);
                EXPECT_EQ(k.length, std::min(chunk, c.prompt.length() - k.n_past));
                // The first audio row the chunk holds, or its end.
                const int32_t first = k.n_past + k.audio_first;
                EXPECT_TRUE(k.n_audio > 0 ? c.prompt.ids()[static_cast<size_t>(first)] == 4
                                          : k.audio_first == k.length);
                audio_rows += k.n_audio;
            }
            // The sum over all chunks shows that no audio row is lost or handed out twice at a
            // chunk boundary.
            EXPECT_EQ(audio_rows, c.prompt.n_audio());
        }
    }
}

// A chunk graph that is not built ends the prefill with 4, the logits untouched.
TEST_F(ChunkedPrefill, AGraphNotBuiltIsRefused) {
    const AudioPrompt p = spliced_prompt();
    const std::vector<float> audio(static_cast<size_t>(5 * w_.shape.hidden), 0.1f);
    std::vector<PromptChunk> seen;
    const PromptChunkBuilder good = builder(dec_, Form::kSpliced, &seen);
    struct Case {
        const char * what;
        PromptChunkBuilder build;
        sornak_status status;
    };
    const Case cases[] = {
        {"no graph", [](ggml_context *, const KvCache &, const PromptChunk &) { return PromptChunkGraph{}; },
         SORNAK_STATUS_GGUF_LOAD_ERROR},
        {"no logits on the last chunk",
         [&](ggml_context * ctx, const KvCache & cache, const PromptChunk & c) {
             // A complete graph with just the logits removed. With 12 tokens in chunks of 5 the
             // first two chunks have none anyway, so it is the third that causes the refusal.
             PromptChunkGraph g = good(ctx, cache, c);
             g.logits = nullptr;
             return g;
         },
         SORNAK_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        CacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 32, 2, 8, 2, 0));
        std::vector<float> logits;
        EXPECT_EQ(prefill_chunked(s_, kv.c, p, audio.data(), 5, c.build, setup_, &logits), c.status);
        EXPECT_TRUE(logits.empty());
    }
}

}  // namespace
}  // namespace sornak::speech_llm
