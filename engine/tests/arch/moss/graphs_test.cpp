// The moss graphs against a numpy reference written from the formulas: the encoder over one chunk
// (the whole position table and a part of it, flash and plain attention), the adaptor's merge,
// the chunked encode of a run (two chunks, the second padded, the padding's frames dropped), the
// prefill with audio rows in place of placeholders and the same prompt prefilled chunk by chunk;
// and the builders' refusals as a table.
#include "arch/moss/graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "arch/moss/run.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moss_fixture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::moss {
namespace {

using test::Array;
using test::MossFixture;

// Path of the Python reference; the snippets passed to run_numpy with it call its functions as
// ref.encode, ref.adaptor and ref.lm.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/moss_ref.py";
using Loaded = test::LoadedModel<MossModel>;

Loaded load(const MossFixture & f) { return test::load_fixture<MossModel>(f, "moss.gguf"); }

// Frees the cache when the scope ends, which also covers a failed ASSERT, since that returns from
// the test at once. The refusal test leaves one uninitialised, so kv_free is also called on a
// KvCache that kv_init has not filled.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

// Consecutive numbers as floats, the form in which the graph inputs are handed over here: iota(3,
// 7) gives 7, 8, 9. It serves for both positions and cache indices.
std::vector<float> iota(int n, int from = 0) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(from + i));
    return v;
}

// Rows × columns of the causal mask: row r open on columns 0 … n_past + r.
std::vector<float> causal(int columns, int rows, int n_past) {
    // The mask is added to the attention scores, so 0 leaves a column visible and minus infinity
    // removes it in the softmax. For the second chunk of 7, causal(14, 7, 7), the first row sees
    // columns 0 to 7 and the last one 0 to 13.
    std::vector<float> m;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) m.push_back(c <= n_past + r ? 0.0f : -INFINITY);
    return m;
}

struct EncoderCase {
    const char * what;
    // Mel frames, two to each encoder position: 80 frames fill the fixture's table of 40
    // positions, and 46 use 23 of them.
    int frames;
    bool flash;
};

TEST(MossGraphs, EncoderMatchesTheReference) {
    const MossFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const EncoderCase cases[] = {
        {"the whole position table, plain", 80, false},
        {"the whole position table, flash", 80, true},
        {"the first 23 positions, flash", 46, true},
    };
    for (const EncoderCase & c : cases) {
        SCOPED_TRACE(c.what);
        // One flat array of 16 mel bins by c.frames feeds both sides, so the reference and the
        // graph must agree on its layout: for each bin, all its frames in a row.
        const std::vector<float> mel = test::random_values(static_cast<size_t>(16 * c.frames), 3, 1.0f);
        std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
        in["mel"] = {{16, c.frames}, mel};
        const auto want = test::run_numpy("outputs['y'] = ref.encode(inputs['mel'], inputs, 2, 4)\n", in, kRef);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, c.frames, c.flash);
        ASSERT_NE(g.output, nullptr);
        // ggml puts the fastest-running dimension first, so ne[0] is the width of a row and ne[1]
        // the number of positions. In memory this equals numpy's (positions, 32), which lets the
        // two outputs be compared element by element.
        EXPECT_EQ(g.output->ne[0], 32);
        EXPECT_EQ(g.output->ne[1], c.frames / 2);
        EXPECT_STREQ(ggml_get_name(g.output), "enc.ln_post.out");
        // Blocks are numbered from 0, so in this two-block encoder the last one carries the number
        // 1.
        EXPECT_STREQ(ggml_get_name(g.last_out), "enc.block.1.out");
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}}));
        test::expect_close(test::read_floats(g.output), want.at("y").data, 1e-3f, 1e-3f);
    }
}

TEST(MossGraphs, AdaptorMergesConsecutiveFramesAsTheReference) {
    const MossFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // Twelve frames make three groups of four. Joining four rows of 32 gives the merged width of
    // 128, checked below on g.merged apart from the final output.
    const int k = 12;
    const std::vector<float> frames = test::random_values(static_cast<size_t>(32 * k), 7, 1.0f);
    std::map<std::string, Array> in = test::fixture_arrays(f, "adaptor.");
    in["frames"] = {{k, 32}, frames};
    const auto want = test::run_numpy("outputs['y'] = ref.adaptor(inputs['frames'], inputs, 4, 1e-6)\n", in, kRef);
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const AdaptorGraph g = build_adaptor_graph(ctx.get(), l.m().weights, l.m().hparams, k);
    ASSERT_NE(g.output, nullptr);
    EXPECT_EQ(g.n_tokens, 3);
    EXPECT_EQ(g.merged->ne[0], 128);
    test::BuiltGraph run;
    ASSERT_TRUE(run.run(g.graph, {{g.input, frames}}));
    test::expect_close(test::read_floats(g.output), want.at("y").data, 1e-4f, 1e-4f);
}

// 1 s in chunks of 0.8 s: 12 800 samples (10 embeddings, all 40 frames) and 3 200 padded to the
// chunk (3 embeddings, its first 12 frames), the adaptor over the 52 kept frames.
TEST(MossGraphs, ChunkedEncodeKeepsTheFramesOfRealSamples) {
    const MossFixture f;
    const auto l = test::open_fixture<MossModel, MossSession>(f, "moss.gguf");
    ASSERT_TRUE(l.session);
    const std::vector<float> pcm = test::tone(16000);
    std::vector<float> embeds;
    int32_t t_enc = 0;
    EncodeTimes times;
    ASSERT_EQ(encode(l.s(), l.m(), pcm.data(), 16000, false, &embeds, &t_enc, &times), SORNAK_STATUS_OK);
    // 10 embeddings from the first chunk and 3 from the second. An embedding spans 1 280 samples,
    // so the second chunk's 3 200 fill two and a half, and the started one is kept.
    EXPECT_EQ(t_enc, 13);
    ASSERT_EQ(embeds.size(), 13u * 32u);
    EXPECT_GT(times.encoder_us, 0);

    // The reference runs encoder and adaptor in one snippet, so the weights of both go into one
    // map, next to the mel of each chunk.
    std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
    for (const auto & [name, a] : test::fixture_arrays(f, "adaptor.")) in[name] = a;
    for (int c = 0; c < 2; ++c) {
        // The zeros are the padding: the second pass copies samples 12 800 to 15 999 and leaves
        // the other 9 600 places silent. The chunk keeps its full length, so both passes give 80
        // mel frames.
        std::vector<float> chunk(12800, 0.0f);
        std::copy_n(pcm.begin() + c * 12800, c == 0 ? 12800 : 3200, chunk.begin());
        std::vector<float> mel;
        int mels = 0, frames = 0;
        // The mel comes from the model's own frontend, so a difference in the final comparison
        // points to the encoder, the trimming or the adaptor and not to the mel computation.
        ASSERT_EQ(l.m().frontend->compute(chunk.data(), chunk.size(), mel, mels, frames, 1, 0), 0);
        ASSERT_EQ(frames, 80);
        in["mel" + std::to_string(c)] = {{mels, frames}, mel};
    }
    // Trimming comes after the encoder, so the kept frames have attended to the padded ones as
    // well. The pieces are joined before the adaptor; since 40 is a multiple of 4, no group of
    // four mixes frames of two chunks.
    const auto want = test::run_numpy(
        "kept = [ref.encode(inputs['mel0'], inputs, 2, 4)[:40], ref.encode(inputs['mel1'], inputs, 2, 4)[:12]]\n"
        "outputs['y'] = ref.adaptor(np.concatenate(kept), inputs, 4, 1e-6)\n",
        in, kRef);
    test::expect_close(embeds, want.at("y").data, 2e-3f, 2e-3f);
}

// A prompt of 3 prefix tokens, 13 audio rows with the digit "1" after 12 of them, and 12 suffix
// tokens (T = 29), as the run lays it out.
struct PromptRows {
    int t = 29;
    // Three inputs that make up each row's embedding as E[id] * keep + dense. A text row has keep
    // 1 and zeros in dense; an audio row has keep 0, which wipes out the placeholder's embedding,
    // and its values in dense.
    std::vector<float> ids, dense, keep;
    // Index in the prompt of each audio row, in order; the digit between them makes the run of
    // indices uneven.
    std::vector<int> audio_at;
};

PromptRows prompt_rows(int hidden) {
    PromptRows p;
    const std::vector<int32_t> prefix = MossFixture::prefix_tokens(), suffix = MossFixture::suffix_tokens();
    const int32_t audio = MossFixture::id("<|audio|>");
    std::vector<int32_t> ids = prefix;
    for (int k = 0; k < 13; ++k) {
        // The character's code is itself used as the token id. With 3 prefix tokens, the first
        // twelve audio rows take positions 3 to 14, the digit 15 and the last audio row 16; the
        // suffix fills 17 to 28.
        if (k == 12) ids.push_back('1');
        // Must be noted before the push, while the size is still the index the placeholder is
        // about to take.
        p.audio_at.push_back(static_cast<int>(ids.size()));
        ids.push_back(audio);
    }
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    p.t = static_cast<int>(ids.size());
    for (int32_t id : ids) p.ids.push_back(static_cast<float>(id));
    const std::vector<float> rows = test::random_values(static_cast<size_t>(13 * hidden), 21, 0.5f);
    p.dense.assign(static_cast<size_t>(p.t * hidden), 0.0f);
    p.keep.assign(static_cast<size_t>(p.t), 1.0f);
    // Scatters the audio rows to their placeholders: with a width of 32, row 12 lands at position
    // 16, so its values start at element 512 of dense. Clearing keep at the same position is what
    // makes the row replace the placeholder instead of adding to it.
    for (int k = 0; k < 13; ++k) {
        std::copy_n(rows.begin() + k * hidden, hidden, p.dense.begin() + p.audio_at[static_cast<size_t>(k)] * hidden);
        p.keep[static_cast<size_t>(p.audio_at[static_cast<size_t>(k)])] = 0.0f;
    }
    return p;
}

// Takes count rows of width values starting at row from: slice(dense, 7, 7, 32) is elements 224 to
// 447. There is no bounds check, so the caller has to shorten the last slice itself.
std::vector<float> slice(const std::vector<float> & v, int from, int count, int width = 1) {
    return {v.begin() + from * width, v.begin() + (from + count) * width};
}

TEST(MossGraphs, PrefillInOneGraphOrInChunksMatchesTheReference) {
    const MossFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const LmDecoder & dec = l.m().decoder;
    const int h = 32;
    const PromptRows p = prompt_rows(h);
    ASSERT_EQ(p.t, 29);
    const test::DecoderLmFixture lm = f.decoder();
    std::map<std::string, Array> in = lm.reference_arrays([&](const std::string & name) { return f.values(name); });
    in["ids"] = {{p.t}, p.ids};
    in["dense"] = {{p.t, h}, p.dense};
    in["keep"] = {{p.t, 1}, p.keep};
    // One reference serves every case, as neither the chunking, the attention variant nor the
    // cache type may change the result beyond the tolerance. Just the logits of the last prompt
    // row are wanted, those that choose the first generated token.
    const auto want = test::run_numpy("hp = " + lm.reference_hparams() +
                                          "\n"
                                          "x = inputs['E'][inputs['ids'].astype(int)] * inputs['keep'] + inputs['dense']\n"
                                          "y, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
                                          "outputs['logits'] = ref.lm.logits(y[-1], inputs, hp)\n",
                                      in, kRef);
    struct Case {
        const char * what;
        int chunk;  // 0: one graph
        bool flash;
        // 0 makes an F32 cache and 1 an F16 one. Half floats round the stored keys and values,
        // hence the wider tolerance of the F16 cases.
        int32_t kv_type;
        bool last_row_only;
        float tol;
    };
    const Case cases[] = {
        {"one graph, plain attention, F32 cache", 0, false, 0, true, 2e-3f},
        {"one graph, every row through the blocks", 0, false, 0, false, 2e-3f},
        {"one graph, flash, F16 cache", 0, true, 1, true, 3e-2f},
        {"chunks of 7, the last one shorter", 7, false, 0, true, 2e-3f},
        {"chunks of 7, flash, F16 cache", 7, true, 1, true, 3e-2f},
        {"one chunk of the whole prompt", 29, false, 0, true, 2e-3f},
    };
    // Logits of the first case, kept for the chunked cases further down; that case must therefore
    // stay ahead of them in the table.
    std::vector<float> whole;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh cache for each case, so that rows left by an earlier one cannot hide a chunk
        // that fails to write its own.
        KvCacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, c.kv_type));
        std::vector<float> logits;
        if (c.chunk == 0) {
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            const PrefillGraph g = build_prefill_graph(ctx.get(), dec, kv.c, p.t, c.flash, c.last_row_only);
            ASSERT_NE(g.logits, nullptr);
            EXPECT_EQ(g.before_head->ne[1], c.last_row_only ? 1 : p.t);
            test::BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, {{g.input_ids, p.ids},
                                          {g.audio_dense, p.dense},
                                          {g.keep_mask, p.keep},
                                          {g.positions, iota(p.t)},
                                          {g.mask, causal(p.t, p.t, 0)}}));
            logits = test::read_floats(g.logits);
        } else {
            // Chunks run in prompt order because each attends to the rows that earlier ones left
            // in the cache. Chunks of 7 over 29 tokens start at 0, 7, 14, 21 and 28, the last with
            // a single token.
            for (int n_past = 0; n_past < p.t; n_past += c.chunk) {
                // n_kv counts the cached rows plus this chunk's own, and is the number of columns
                // its mask needs.
                const int len = std::min(c.chunk, p.t - n_past), n_kv = n_past + len;
                const bool last = n_kv == p.t;
                // The graph context lasts for one chunk; what carries over to the next is the
                // cache, which lives outside the loop.
                const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
                const PrefillChunkGraph g = build_prefill_chunk_graph(ctx.get(), dec, kv.c, len, n_kv, c.flash, last);
                ASSERT_NE(g.graph, nullptr);
                // Logits exist for the final chunk alone; the earlier ones run for what they write
                // to the cache.
                EXPECT_EQ(g.logits != nullptr, last);
                test::BuiltGraph run;
                // Positions and cache indices go on from n_past instead of starting again at 0.
                // They are equal here because the prompt begins at the first row of an empty
                // cache.
                ASSERT_TRUE(run.run(g.graph, {{g.input_ids, slice(p.ids, n_past, len)},
                                              {g.audio_dense, slice(p.dense, n_past, len, h)},
                                              {g.keep_mask, slice(p.keep, n_past, len)},
                                              {g.positions, iota(len, n_past)},
                                              {g.kv_idx, iota(len, n_past)},
                                              {g.mask, causal(n_kv, len, n_past)}}));
                if (last) logits = test::read_floats(g.logits);
            }
        }
        test::expect_close(logits, want.at("logits").data, c.tol, c.tol);
        // With the same cache type and attention, chunks reproduce the one graph's logits.
        if (c.kv_type == 0 && !c.flash && c.chunk == 0 && c.last_row_only) whole = logits;
        // Far tighter than the check against numpy, since both sides come from the same kernels
        // and cache type. It applies to the plain F32 cases with chunks of 7 and of 29.
        if (c.kv_type == 0 && !c.flash && c.chunk > 0) test::expect_close(logits, whole, 1e-5f, 1e-5f, "one graph");
    }
}

TEST(MossGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(MossFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // A table of 1500 positions takes 3000 frames, so that size can be accepted, and 3001 is
    // refused for being odd; the default table of 40 would be too short for either.
    MossFixture wide;
    wide.max_source_positions = 1500;
    const Loaded w = load(wide);
    ASSERT_EQ(w.status, SORNAK_STATUS_OK);
    const MossModel & m = l.m();
    // empty is left without kv_init on purpose: it is the cache of the "not initialized" cases.
    KvCacheOwner kv, empty;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, 1));
    struct Case {
        const char * what;
        // Building is put off until the loop calls it, so that each case gets its own context and
        // its message falls into its own log capture.
        std::function<bool(ggml_context *)> builds;
        bool built;
        std::string message;
    };
    // The count is captured by value because the parameter is gone by the time the returned
    // function runs. The model is held by reference and so must outlive the table; the same goes
    // for the caches in the helpers below.
    const auto encoder = [&](const MossModel & model, int frames) {
        return [&model, frames](ggml_context * c) {
            return build_encoder_graph(c, model.weights, model.hparams, frames, true).graph != nullptr;
        };
    };
    const auto adaptor = [&](int k) {
        return [&, k](ggml_context * c) { return build_adaptor_graph(c, m.weights, m.hparams, k).graph != nullptr; };
    };
    const auto chunk = [&](const KvCache & cache, int t, int n_kv) {
        return [&, t, n_kv](ggml_context * c) {
            return build_prefill_chunk_graph(c, m.decoder, cache, t, n_kv, true, true).graph != nullptr;
        };
    };
    const auto prefill = [&](const KvCache & cache, int t) {
        return [&, t](ggml_context * c) {
            return build_prefill_graph(c, m.decoder, cache, t, true, true).graph != nullptr;
        };
    };
    // Several refusals sit one step past a limit: 82 frames need 41 positions of 40, and 65 rows
    // exceed a cache of 64. The chunk of 8 with 65 rows has a valid shape, so it gets as far as
    // the size check.
    const Case cases[] = {
        {"odd frame count", encoder(w.m(), 3001), false, "moss encoder: invalid n_mel_frames=3001"},
        {"a 30 s chunk", encoder(w.m(), 3000), true, ""},
        {"no frames", encoder(m, 0), false, "moss encoder: invalid n_mel_frames=0"},
        {"one position past the table", encoder(m, 82), false, "moss encoder: T_enc=41 exceeds max_source_positions=40"},
        {"frames not a whole number of embeddings", adaptor(10), false, "moss adaptor: invalid T_trim=10 (merge=4)"},
        {"no frames to merge", adaptor(0), false, "moss adaptor: invalid T_trim=0 (merge=4)"},
        {"three embeddings", adaptor(12), true, ""},
        {"first chunk", chunk(kv.c, 8, 8), true, ""},
        {"chunk attending fewer rows than it has", chunk(kv.c, 8, 7), false,
         "moss decoder: invalid chunk (T_chunk=8 max_n_kv=7)"},
        {"empty chunk", chunk(kv.c, 0, 4), false, "moss decoder: invalid chunk (T_chunk=0 max_n_kv=4)"},
        {"chunk without a cache", chunk(empty.c, 4, 4), false, "moss decoder: kv_cache not initialized"},
        {"chunk past the cache", chunk(kv.c, 8, 65), false, "moss decoder: max_n_kv=65 exceeds n_ctx=64"},
        {"empty prompt", prefill(kv.c, 0), false, "moss decoder: invalid T_prompt=0"},
        {"prompt without a cache", prefill(empty.c, 4), false, "moss decoder: kv_cache not initialized"},
        {"prompt past the cache", prefill(kv.c, 65), false, "moss decoder: T_prompt=65 exceeds n_ctx=64"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        test::LogCapture capture;
        // Accepted cases are built but not computed; a non-null graph is all that is asked of
        // them.
        EXPECT_EQ(c.builds(ctx.get()), c.built);
        if (!c.built) {
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
    }
}

TEST(MossGraphs, AOneLayerDecoderNamesItsOnlyLayerOnce) {
    MossFixture f;
    f.lm.n_layers = 1;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    KvCacheOwner kv;
    // The layer count given to the cache, 1 here, follows the fixture's; the other tests pass 2.
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 1, 1));
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const PrefillGraph g = build_prefill_graph(ctx.get(), l.m().decoder, kv.c, 10, true, false);
    ASSERT_NE(g.graph, nullptr);
    // With one layer the first block is also the last. It is found in the graph under its block
    // name, and last_out stays null instead of pointing to the same tensor a second time.
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.block.0.out"), nullptr);
    EXPECT_EQ(g.last_out, nullptr);
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw");
    EXPECT_STREQ(ggml_get_name(g.before_head), "dec.out_before_head");
}

}  // namespace
}  // namespace sornak::moss
