// The qwen3_asr graphs against a numpy reference written from the formulas: the position table,
// the subsampler over chunks in sub-batches, the encoder (one utterance and a padded batch,
// flash and plain attention), the prefill with the audio rows spliced in and one step after it;
// the chunk geometry as a table, and the builders' refusals.
#include "arch/qwen3_asr/graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/qwen3_asr_fixture.h"

namespace sornak::qwen3_asr {
namespace {

using test::Array;
using test::Qwen3AsrFixture;

// Joined by literal concatenation, so the macro has to expand to a string literal. The scripts
// passed to run_numpy along with this path reach its functions as ref.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/qwen3_asr_ref.py";
using Loaded = test::LoadedModel<QwenAsrModel>;

Loaded load(const Qwen3AsrFixture & f) { return test::load_fixture<QwenAsrModel>(f, "qwen3_asr.gguf"); }

// Reads a fixture tensor as a numpy array. The tensor's dimensions run from fastest to slowest and
// numpy's the other way, so the shape is reversed while the data stays in place: {16, 32} becomes
// (32, 16).
Array numpy_of(const Qwen3AsrFixture & f, const std::string & name) {
    for (const auto & t : f.tensors()) {
        if (t.name != name) continue;
        Array a;
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        a.data = f.values(t);
        return a;
    }
    // ADD_FAILURE marks the test failed but does not leave it, so the caller goes on with an empty
    // array.
    ADD_FAILURE() << "no tensor " << name;
    return {};
}

// The encoder's weights under the names the reference reads.
std::map<std::string, Array> encoder_arrays(const Qwen3AsrFixture & f) {
    std::map<std::string, Array> a;
    for (int c = 0; c < 3; ++c) {
        const std::string p = "enc.conv." + std::to_string(c) + ".";
        a["conv" + std::to_string(c) + ".w"] = numpy_of(f, p + "weight");
        a["conv" + std::to_string(c) + ".b"] = numpy_of(f, p + "bias");
    }
    // The one encoder tensor here copied without a bias.
    a["conv_out"] = numpy_of(f, "enc.conv_out.weight");
    // Each pair holds the reference's short key, then the name inside the model file's block.
    const std::pair<const char *, const char *> fields[] = {
        {"norm_attn", "norm_attn"}, {"q", "attn.q"},          {"k", "attn.k"},    {"v", "attn.v"},
        {"out", "attn.out"},        {"norm_ffn", "norm_ffn"}, {"fc1", "ffn.fc1"}, {"fc2", "ffn.fc2"}};
    for (int l = 0; l < f.enc_n_layers; ++l)
        for (const auto & [key, name] : fields) {
            // For layer 0 and the pair q, attn.q, this maps enc.blocks.0.attn.q.weight to b0.q.w,
            // and the bias to b0.q.b.
            const std::string from = "enc.blocks." + std::to_string(l) + "." + name,
                              to = "b" + std::to_string(l) + "." + key;
            a[to + ".w"] = numpy_of(f, from + ".weight");
            a[to + ".b"] = numpy_of(f, from + ".bias");
        }
    for (const char * name : {"ln_post", "proj1", "proj2"}) {
        a[std::string(name) + ".w"] = numpy_of(f, std::string("enc.") + name + ".weight");
        a[std::string(name) + ".b"] = numpy_of(f, std::string("enc.") + name + ".bias");
    }
    return a;
}

// Consecutive values as floats, because graph inputs are fed as float vectors here, positions and
// token ids included. iota(3) gives 0, 1, 2.
std::vector<float> iota(int n, int from = 0) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(from + i));
    return v;
}

// Row r open on columns 0 … open[r].
std::vector<float> mask_rows(int width, const std::vector<int> & open) {
    // An additive attention mask: 0 leaves a score unchanged and -INFINITY turns its softmax
    // weight into zero. Width 4 with open {0, 2} gives the rows 0 -inf -inf -inf and 0 0 0 -inf.
    // The bound is inclusive, so n open columns are written as n - 1.
    std::vector<float> m;
    for (int last : open)
        for (int c = 0; c < width; ++c) m.push_back(c <= last ? 0.0f : -INFINITY);
    return m;
}

// Frees the cache when the scope ends, including when a failed ASSERT returns early. The
// destructor also runs for a cache that was never initialized, as in the refusal test, so kv_free
// has to accept a default-constructed one.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

// A chunk is 2 * n_window = 100 frames. Token counts follow from halving three times, rounding up
// each time: 100 → 50 → 25 → 13.
TEST(Qwen3AsrGraphs, ChunkGeometryTable) {
    Hparams hp;
    hp.n_window = 50;
    struct Case {
        int32_t frames;
        int32_t chunks, last_frames, last_tokens, n_audio, padded, whole;
    };
    // Traced for 250 frames: chunks of 100, 100 and 50; the last gives 50 → 25 → 13 → 7 tokens, so
    // n_audio is 13 + 13 + 7 = 33 and the padded count 3 * 13 = 39. Subsampled in one piece, 250 →
    // 125 → 63 → 32. The whole count can be smaller because separate chunks round up separately:
    // 200 frames give 26 tokens in chunks but 25 whole.
    const Case cases[] = {
        {100, 1, 100, 13, 13, 13, 13},   {250, 3, 50, 7, 33, 39, 32}, {1000, 10, 100, 13, 130, 130, 125},
        {1001, 11, 1, 1, 131, 143, 126}, {1, 1, 1, 1, 1, 13, 1},      {200, 2, 100, 13, 26, 26, 25},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.frames);
        const ChunkGeometry g = chunk_geometry(c.frames, hp);
        EXPECT_EQ(g.n_mel_frames, c.frames);
        EXPECT_EQ(g.chunk_frames, 100);
        EXPECT_EQ(g.n_chunks, c.chunks);
        EXPECT_EQ(g.last_chunk_frames, c.last_frames);
        EXPECT_EQ(g.tokens_per_chunk, 13);
        EXPECT_EQ(g.last_chunk_tokens, c.last_tokens);
        EXPECT_EQ(g.n_audio, c.n_audio);
        EXPECT_EQ(g.padded_tokens, c.padded);
        EXPECT_EQ(g.whole_tokens, c.whole);
    }
    // Without frames or without a chunk width only the first two fields are set.
    for (const auto & [frames, window] : {std::pair{0, 50}, std::pair{100, 0}}) {
        hp.n_window = window;
        const ChunkGeometry g = chunk_geometry(frames, hp);
        EXPECT_EQ(g.n_mel_frames, frames);
        // Set even when the rest is left at zero: 100 for the case without frames, 0 for the one
        // without a window.
        EXPECT_EQ(g.chunk_frames, 2 * window);
        EXPECT_EQ(g.n_chunks, 0);
        EXPECT_EQ(g.n_audio, 0);
        EXPECT_EQ(g.tokens_per_chunk, 0);
    }
}

TEST(Qwen3AsrGraphs, SinusoidTableMatchesTheFormula) {
    // Width 16 with 13 positions is the table the encoder tests feed; the other two try a very
    // narrow table and a single position.
    for (const auto & [dim, positions] : {std::pair{16, 13}, std::pair{4, 3}, std::pair{32, 1}}) {
        SCOPED_TRACE(dim);
        const auto want = test::run_numpy(
            "outputs['t'] = ref.sinusoids(" + std::to_string(dim) + ", " + std::to_string(positions) + ")\n", {}, kRef);
        test::expect_close(sinusoid_table(dim, positions, 10000.0), want.at("t").data, 1e-6f);
    }
    // Widths the formula cannot take, and no positions, give zeros.
    for (const auto & [dim, positions] : {std::pair{15, 4}, std::pair{2, 4}, std::pair{0, 4}, std::pair{8, 0}}) {
        const std::vector<float> t = sinusoid_table(dim, positions, 10000.0);
        // The size is still width times positions: 60 zeros for 15 x 4 and 8 for 2 x 4. The last
        // two cases yield an empty table, where the size is the only thing checked.
        EXPECT_EQ(t.size(), static_cast<size_t>(std::max(dim, 0) * std::max(positions, 0)));
        for (float x : t) EXPECT_EQ(x, 0.0f);
    }
}

// 17 chunks make two sub-batches (16 and 1); every chunk against the reference.
TEST(Qwen3AsrGraphs, SubsamplerMatchesTheReferenceAcrossSubBatches) {
    const Qwen3AsrFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const int chunks = 17, frames = 100, mels = 16;
    // Laid out with frames varying fastest, then mel bins, then chunks, which is the numpy shape
    // (chunks, mels, frames) used for the reference below.
    const std::vector<float> mel = test::random_values(static_cast<size_t>(chunks * mels * frames), 5, 1.0f);
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const SubsampleGraph g = build_subsample_graph(ctx.get(), l.m().weights, l.m().hparams, chunks);
    ASSERT_NE(g.output, nullptr);
    // ggml_graph_size reports the graph's node capacity, not the nodes in use, so this pins the
    // room reserved for 17 chunks. A change to how the builder sizes its graph has to update it.
    EXPECT_EQ(ggml_graph_size(g.graph), 160);
    EXPECT_EQ(g.output->ne[0], 16);
    // 13 tokens per chunk, from 100 frames halved three times with rounding up.
    EXPECT_EQ(g.output->ne[1], 13);
    EXPECT_EQ(g.output->ne[2], chunks);
    test::BuiltGraph run;
    ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}}));
    std::map<std::string, Array> in = encoder_arrays(f);
    in["mel"] = {{chunks, mels, frames}, mel};
    const auto want = test::run_numpy(
        "w = inputs\n"
        "outputs['y'] = np.stack([ref.subsample(c, w) for c in inputs['mel']])\n",
        in, kRef);
    // The reference handles one chunk at a time and knows no sub-batches, so a wrong order or a
    // lost chunk at the seam between chunks 15 and 16 shows up as a mismatch.
    test::expect_close(test::read_floats(g.output), want.at("y").data, 2e-4f, 2e-4f);
}

// One attention variant. Both variants are held to the same reference and the same tolerance.
struct EncoderCase {
    const char * what;
    bool flash;
};

// 250 frames: three chunks of 13 tokens, the last one's 6 padding tokens dropped (N = 33).
TEST(Qwen3AsrGraphs, EncoderMatchesTheReference) {
    const Qwen3AsrFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Hparams & hp = l.m().hparams;
    const ChunkGeometry geo = chunk_geometry(250, hp);
    // Random values stand in for the subsampler's output, so this test covers the encoder alone:
    // width 16, 13 tokens, 3 chunks.
    const std::vector<float> sub = test::random_values(static_cast<size_t>(16 * 13 * 3), 9, 1.0f);
    std::map<std::string, Array> in = encoder_arrays(f);
    in["sub"] = {{3, 13, 16}, sub};
    // Computed once, outside the loop, because the expected values do not depend on the attention
    // variant. The 33 is the geometry's n_audio for 250 frames.
    const auto want = test::run_numpy("outputs['y'] = ref.encode(inputs['sub'], 33, inputs, 2, 2)\n", in, kRef);
    for (const EncoderCase c : {EncoderCase{"plain", false}, EncoderCase{"flash", true}}) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, hp, geo, c.flash);
        ASSERT_NE(g.output, nullptr);
        // The output is 32 wide while the encoder works at 16: the final projections move the rows
        // to the decoder's embedding width, which the prefill test feeds as audio rows.
        EXPECT_EQ(g.output->ne[0], 32);
        EXPECT_EQ(g.output->ne[1], 33);
        test::BuiltGraph run;
        // The position table has 13 rows for 39 padded tokens, so positions start again at 0 in
        // each chunk.
        ASSERT_TRUE(run.run(g.graph, {{g.subsample_in, sub}, {g.pos_emb_in, sinusoid_table(16, 13, 10000.0)}}));
        test::expect_close(test::read_floats(g.output), want.at("y").data, 1e-3f, 1e-3f);
    }
}

// Two utterances padded to three chunks each (N = 33 and 13): each one's first N rows equal its
// own pass, the padding kept out of attention by the mask.
TEST(Qwen3AsrGraphs, BatchedEncoderEqualsEachUtterancesOwnPass) {
    const Qwen3AsrFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Hparams & hp = l.m().hparams;
    // p is the padded length of one utterance, 3 * 13 = 39 tokens; d is the encoder width and o
    // the output width.
    const int tc = 13, p = 3 * tc, d = 16, o = 32;
    const int n_audio[2] = {33, 13};
    // Six chunks, three per utterance. The padding holds random numbers as well, not zeros, so any
    // leak from it into the valid rows would change the result.
    std::vector<float> sub = test::random_values(static_cast<size_t>(d * tc * 6), 11, 1.0f);
    std::map<std::string, Array> in = encoder_arrays(f);
    in["sub"] = {{2, 3, tc, d}, sub};
    // The reference encodes each utterance alone and cuts it to its own length, so it needs no
    // mask.
    const auto want = test::run_numpy(
        "outputs['a'] = ref.encode(inputs['sub'][0], 33, inputs, 2, 2)\n"
        "outputs['b'] = ref.encode(inputs['sub'][1], 13, inputs, 2, 2)\n",
        in, kRef);
    for (const EncoderCase c : {EncoderCase{"plain", false}, EncoderCase{"flash", true}}) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const BatchedEncoderGraph g = build_encoder_graph_batched(ctx.get(), l.m().weights, hp, 3, 2, c.flash);
        ASSERT_NE(g.output, nullptr);
        EXPECT_EQ(g.padded_tokens, p);
        // ggml's flash attention takes its mask as F16, while the plain path adds an F32 mask to
        // the scores. The values fed below are floats in both cases.
        EXPECT_EQ(g.mask->type, c.flash ? GGML_TYPE_F16 : GGML_TYPE_F32);
        std::vector<float> mask;
        for (int v = 0; v < 2; ++v) {
            // Each of the 39 query rows opens the valid columns, the padding rows too. A row
            // closed everywhere would make softmax yield NaN. Utterance 1 opens columns 0 to 12
            // throughout.
            const std::vector<float> rows = mask_rows(p, std::vector<int>(static_cast<size_t>(p), n_audio[v] - 1));
            // The two 39 x 39 masks lie one after the other, in the utterance order of the input.
            mask.insert(mask.end(), rows.begin(), rows.end());
        }
        test::BuiltGraph run;
        ASSERT_TRUE(
            run.run(g.graph, {{g.subsample_in, sub}, {g.pos_emb_in, sinusoid_table(d, tc, 10000.0)}, {g.mask, mask}}));
        const std::vector<float> got = test::read_floats(g.output);
        // Only valid rows are compared. Utterance 0 takes the first 33 * 32 = 1056 values;
        // utterance 1 starts after all 39 padded rows, at 39 * 32 = 1248, and takes 13 rows.
        test::expect_close(std::vector<float>(got.begin(), got.begin() + 33 * o), want.at("a").data, 1e-3f, 1e-3f,
                           "utterance 0");
        test::expect_close(std::vector<float>(got.begin() + p * o, got.begin() + (p + 13) * o), want.at("b").data,
                           1e-3f, 1e-3f, "utterance 1");
    }
}

// One way to run prefill and step. The tolerance serves as both the absolute and the relative
// bound, and is wider where the cache rounds keys and values to F16.
struct PrefillCase {
    const char * what;
    bool flash;
    int32_t kv_type;  // 0 F32, 1 F16
    // Selects whether last_out carries one row or the full prompt; the logits are compared with
    // the last position's either way.
    bool last_row_only;
    float tol;
};

// A prompt whose audio starts at index 12 with 33 audio rows and 6 tokens after them (T = 51),
// then one step at position 51: both against the reference decoder.
TEST(Qwen3AsrGraphs, PrefillAndStepMatchTheReference) {
    const Qwen3AsrFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const QwenAsrModel & m = l.m();
    const int prefix = 12, n_audio = 33, suffix = 6, t = prefix + n_audio + suffix, h = 32;
    std::vector<float> ids;
    // The id written at the audio positions. Its embedding should not matter, since those rows are
    // replaced by the audio.
    const int32_t placeholder = Qwen3AsrFixture::id("<|audio_pad|>");
    // Text ids cycle through 97 to 116, so neighbouring tokens differ and a shifted row would be
    // noticed. Indices 12 to 44 hold the placeholder.
    for (int i = 0; i < t; ++i)
        ids.push_back(static_cast<float>(i < prefix || i >= prefix + n_audio ? 97 + i % 20 : placeholder));
    const std::vector<float> audio = test::random_values(static_cast<size_t>(h * n_audio), 21, 0.5f);
    const int32_t next = 'q';
    const test::DecoderLmFixture lm = f.decoder();
    std::map<std::string, Array> in = lm.reference_arrays([&](const std::string & name) { return f.values(name); });
    in["ids"] = {{t}, ids};
    in["audio"] = {{n_audio, h}, audio};
    // The script splices by hand: rows 0 to 11, the 33 audio rows, then the rows from 12 + 33 = 45
    // on. It decodes the prompt once, then one token at position 51 with the cache from that pass,
    // giving the last row's logits both times.
    const auto want = test::run_numpy("hp = " + lm.reference_hparams() +
                                          "\n"
                                          "ids = inputs['ids'].astype(int)\n"
                                          "x = inputs['E'][ids]\n"
                                          "x = np.concatenate([x[:12], inputs['audio'], x[45:]])\n"
                                          "x, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
                                          "outputs['prefill'] = ref.lm.logits(x[-1], inputs, hp)\n"
                                          "y = ref.lm.decode_token(" +
                                          std::to_string(next) +
                                          ", len(ids), inputs, hp, cache)\n"
                                          "outputs['step'] = ref.lm.logits(y[-1], inputs, hp)\n",
                                      in, kRef);
    const PrefillCase cases[] = {
        {"plain attention, F32 cache", false, 0, true, 2e-3f},
        {"flash attention, F16 cache", true, 1, true, 3e-2f},
        {"every row through the blocks, as when dumping", true, 1, false, 3e-2f},
    };
    for (const PrefillCase & c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each case, so no keys or values from an earlier variant can stand in for
        // ones the current prefill failed to write.
        KvCacheOwner kv;
        // 64 cache positions leave room for the 51 prompt tokens and the step that follows.
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, c.kv_type));
        {
            // The prefill's graph and context end with this block, before the step is built. Only
            // the cache carries state across, as it does for the reference.
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            const PrefillGraph g = build_prefill_graph(ctx.get(), m.decoder, m.hparams, kv.c, t, n_audio, prefix,
                                                       suffix, c.flash, c.last_row_only);
            ASSERT_NE(g.logits, nullptr);
            EXPECT_EQ(g.last_out->ne[1], c.last_row_only ? 1 : t);
            test::BuiltGraph run;
            std::vector<int> open;
            // Causal mask: row i sees columns 0 to i, itself included.
            for (int i = 0; i < t; ++i) open.push_back(i);
            ASSERT_TRUE(run.run(
                g.graph,
                {{g.input_ids, ids}, {g.enc_out, audio}, {g.positions, iota(t)}, {g.mask, mask_rows(t, open)}}));
            test::expect_close(test::read_floats(g.logits), want.at("prefill").data, c.tol, c.tol, "prefill");
        }
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const DecoderStepGraph g = build_step_graph(ctx.get(), m.decoder, kv.c, 64, c.flash);
        ASSERT_NE(g.argmax, nullptr);
        test::BuiltGraph run;
        // The step must follow the prefill, whose tokens took slots 0 to 50. The new one gets
        // position 51 and slot 51, and its mask opens 0 to 51, itself included. Slots 52 to 63
        // have not been written and stay closed.
        ASSERT_TRUE(run.run(g.graph, {{g.input_id, {static_cast<float>(next)}},
                                      {g.position, {static_cast<float>(t)}},
                                      {g.kv_idx, {static_cast<float>(t)}},
                                      {g.mask, mask_rows(64, {t})}}));
        const std::vector<float> logits = test::read_floats(g.logits);
        test::expect_close(logits, want.at("step").data, c.tol, c.tol, "step");
        // The graph picks the token itself; this ties its choice to the logits just read, for the
        // F16 cases too, where these differ slightly from the reference.
        EXPECT_EQ(test::read_floats(g.argmax)[0],
                  static_cast<float>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    }
}

TEST(Qwen3AsrGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    // The fixture is a temporary that is gone after this statement; what follows uses the loaded
    // model alone.
    const Loaded l = load(Qwen3AsrFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const QwenAsrModel & m = l.m();
    const Hparams & hp = m.hparams;
    // One cache for single prompts, one left uninitialized on purpose, and one made for a batch of
    // two.
    KvCacheOwner kv, empty, batched;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, 1));
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched.c, test::cpu_backend(), 64, 2, 8, 2, 2, 1));
    // Default-constructed, it describes an input without chunks.
    ChunkGeometry none;
    struct Case {
        const char * what;
        // Returns whether a graph was built, so a refusal is false. The lambdas capture by
        // reference and run within this test, while the model and caches are alive.
        std::function<bool(ggml_context *)> builds;
        std::string message;
    };
    // Where a message would go on with a pointer value, the expected text stops at "(ctx=", since
    // contains needs only a part of the log. The other arguments of a case are kept valid, so that
    // the intended check is the one that answers.
    const Case cases[] = {
        {"no chunks to subsample",
         [&](ggml_context * c) { return build_subsample_graph(c, m.weights, hp, 0).graph != nullptr; },
         "qwen3_asr subsample: invalid arg (ctx="},
        {"no chunks to encode",
         [&](ggml_context * c) { return build_encoder_graph(c, m.weights, hp, none, true).graph != nullptr; },
         "qwen3_asr encoder: invalid arg (ctx="},
        {"empty batch to encode",
         [&](ggml_context * c) { return build_encoder_graph_batched(c, m.weights, hp, 3, 0, true).graph != nullptr; },
         "qwen3_asr encoder(batched): invalid arg (n_chunks_max=3, n_batch=0)"},
        {"a prompt one token short",
         [&](ggml_context * c) {
             // 12 + 33 + 6 = 51, one more than the 50 given.
             return build_prefill_graph(c, m.decoder, hp, kv.c, 50, 33, 12, 6, true, true).graph != nullptr;
         },
         "qwen3_asr decoder: prefix_len(12) + T_enc(33) + suffix_len(6) != T_prompt(50)"},
        {"no audio rows",
         [&](ggml_context * c) {
             // The lengths add up, 8 + 0 + 0 = 8, so only the missing audio is left to refuse.
             return build_prefill_graph(c, m.decoder, hp, kv.c, 8, 0, 8, 0, true, true).graph != nullptr;
         },
         "qwen3_asr decoder: invalid arg (T_prompt=8, T_enc=0)"},
        {"prefill without a cache",
         [&](ggml_context * c) {
             // The lengths add up here too, 3 + 2 + 3 = 8, which leaves the cache as the reason.
             return build_prefill_graph(c, m.decoder, hp, empty.c, 8, 2, 3, 3, true, true).graph != nullptr;
         },
         "qwen3_asr decoder: kv_cache not initialized"},
        {"prompt past the cache",
         [&](ggml_context * c) {
             // 60 + 2 + 3 = 65 matches the prompt length, so the sum check passes and the
             // 64-position limit is what refuses.
             return build_prefill_graph(c, m.decoder, hp, kv.c, 65, 2, 60, 3, true, true).graph != nullptr;
         },
         "qwen3_asr decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0",
         [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 0, true).graph != nullptr; },
         "qwen3_asr step: invalid arg (max_n_kv=0)"},
        {"step window past the cache",
         [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 65, true).graph != nullptr; },
         "qwen3_asr step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill without flash",
         [&](ggml_context * c) {
             // The batch size matches the cache; just the flash flag is off.
             return build_prefill_graph_batched(c, m.decoder, batched.c, 8, 2, 2, false).graph != nullptr;
         },
         "qwen3_asr prefill(batched): requires use_flash"},
        {"batched prefill of another batch",
         [&](ggml_context * c) {
             // Asks for a batch of 3 from a cache made for 2.
             return build_prefill_graph_batched(c, m.decoder, batched.c, 8, 2, 3, true).graph != nullptr;
         },
         "qwen3_asr prefill(batched): kv_cache mismatch"},
        {"batched prefill past the cache",
         [&](ggml_context * c) {
             // One token more than the 64 positions, with batch size and flash flag in order.
             return build_prefill_graph_batched(c, m.decoder, batched.c, 65, 2, 2, true).graph != nullptr;
         },
         "qwen3_asr prefill(batched): T_prompt_max=65 > n_ctx=64"},
        {"batched step without flash",
         [&](ggml_context * c) {
             return build_step_graph_batched(c, m.decoder, batched.c, 8, 2, false).graph != nullptr;
         },
         "qwen3_asr step(batched): requires use_flash"},
        {"batched step of another batch",
         [&](ggml_context * c) {
             // The window of 8 fits the cache, so the batch size of 3 is the only mismatch.
             return build_step_graph_batched(c, m.decoder, batched.c, 8, 3, true).graph != nullptr;
         },
         "qwen3_asr step(batched): kv_cache.n_batch=2 != 3"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // A new capture per case, opened before the builder runs, so a message logged by an
        // earlier case cannot satisfy this one.
        test::LogCapture capture;
        EXPECT_FALSE(c.builds(ctx.get()));
        // Checked besides the null graph, because a builder could refuse for another reason than
        // the one the case sets up.
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

}  // namespace
}  // namespace sornak::qwen3_asr
