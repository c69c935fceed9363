// The canary_qwen decoder graphs against a numpy reference written from the formulas (the prompt
// with its audio rows spliced in, the blocks, the final norm and the tied head; then one step over
// the cached prompt), and the builders' refusals.
#include "arch/canary_qwen/graphs.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/canary_qwen/model.h"
#include "support/backend.h"
#include "support/canary_qwen_fixture.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::canary_qwen {
namespace {

using test::Array;
using test::CanaryQwenFixture;
using test::CanaryQwenIds;

// Path of the Python module that holds the reference decoder; it goes to run_numpy next to the
// script, whose ref.* calls use its functions.
const std::string kLmRef = SORNAK_TEST_PYTHON_DIR "/causal_lm_ref.py";
using Loaded = test::LoadedModel<CanaryQwenModel>;

// Writes the fixture's tensors and keys to a GGUF file and loads that, so the graphs run on a
// model that went through the real loader. A failed load shows only in status, so callers assert
// on it before they use m().
Loaded load(const CanaryQwenFixture & f) {
    return test::load_written<CanaryQwenModel>([&](test::GgufWriter & w) { f.fill(w); }, "canary_qwen.gguf");
}

// One graph of a builder allocated on the CPU back end, its inputs set by the caller.
class GraphRun {
  public:
    // The context is opened with no_alloc set: its 32 MiB hold tensor and graph descriptions only,
    // and tensor data gets memory later, in compute.
    GraphRun() : ctx_(ggml_init({size_t{32} << 20, nullptr, true})) {}
    ggml_context * ctx() const { return ctx_.get(); }
    // Allocates, then sets the inputs, then computes. The order is fixed, because an input tensor
    // has no memory to write to until the allocator has placed the graph. A null graph, a failed
    // allocation and a failed computation all give false.
    bool compute(ggml_cgraph * graph, const std::function<void()> & set_inputs) {
        // The allocator is a member because it owns the buffer the outputs lie in: results can be
        // read after compute returns, but only while this GraphRun lives and compute is not called
        // again.
        alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(test::cpu_backend())));
        if (!graph || !ggml_gallocr_alloc_graph(alloc_.get(), graph)) return false;
        set_inputs();
        return ggml_backend_graph_compute(test::cpu_backend(), graph) == GGML_STATUS_SUCCESS;
    }

  private:
    ggml_context_ptr ctx_;
    ggml_gallocr_ptr alloc_;
};

// Copies a tensor out of back-end memory. The tensor must be F32, since the vector is sized as one
// float per element while the copy takes the tensor's full byte count.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The size check compares bytes, so T must have the width of the tensor's element type. On a
// mismatch the assertion records a failure and returns from this helper only; the caller's next
// statements still run.
template <class T>
void set(ggml_tensor * t, const std::vector<T> & v) {
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Builds an attention mask with one row per entry of open_through: columns up to and including
// that entry are 0, the rest minus infinity, which softmax turns into weight zero. Width 4 with
// {0, 2} gives the rows 0 -inf -inf -inf and 0 0 0 -inf. The values are half floats because set
// compares their byte count with the mask tensor's.
std::vector<ggml_fp16_t> mask_rows(int width, const std::vector<int> & open_through) {
    std::vector<ggml_fp16_t> m;
    for (int last : open_through)
        for (int c = 0; c < width; ++c) m.push_back(ggml_fp32_to_fp16(c <= last ? 0.0f : -INFINITY));
    return m;
}

// Frees the cache on every way out of a test, including the early return of a failed ASSERT. The
// destructor also runs for a cache that was never initialised, as with the empty one in the
// refusal test.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

struct GraphCase {
    const char * what;
    int t_audio;
    bool flash;
    int32_t kv_type;  // 0 F32, 1 F16
    // Passed as both tolerances of expect_close. The F16 cases allow more, since keys and values
    // are rounded to 11 significant bits when they are stored in the cache.
    float tol;
};

// Prefill of prefix + audio + suffix, then one step at the next position, both against numpy.
TEST(CanaryQwenGraphs, PrefillAndStepMatchTheReference) {
    const CanaryQwenFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CanaryQwenModel & m = l.m();
    const CanaryQwenHParams & hp = m.hparams;
    const int64_t H = hp.hidden_size;

    const test::DecoderLmFixture lm = f.decoder();
    // The reference gets its weights by name from the same fixture the model file was written
    // from, so a difference in the logits comes from the computation and not from the data.
    const std::map<std::string, Array> weights =
        lm.reference_arrays([&](const std::string & name) { return f.values(name); });
    // P is the prefix length and T the number of audio rows: embedding rows P to P + T - 1 are
    // replaced by the audio. The step must follow the prompt, as it takes the cache that
    // decode_prompt returns, and its position is len(ids), the first one after the prompt.
    const std::string script = "hp = " + lm.reference_hparams() +
                               "\n"
                               "ids = inputs['ids'].astype(int)\n"
                               "P, T = int(inputs['split'][0]), int(inputs['split'][1])\n"
                               "x = inputs['E'][ids]\n"
                               "if T > 0:\n"
                               "    x = np.concatenate([x[:P], inputs['audio'], x[P + T:]])\n"
                               "x, cache = ref.decode_prompt(x, inputs, hp)\n"
                               "outputs['prefill'] = ref.logits(x[-1], inputs, hp)\n"
                               "y = ref.decode_token(int(inputs['tok'][0]), len(ids), inputs, hp, cache)\n"
                               "outputs['step'] = ref.logits(y[-1], inputs, hp)\n";

    const GraphCase cases[] = {
        {"audio, plain attention, F32 cache", 4, false, 0, 2e-3f},
        {"audio, flash attention, F16 cache", 4, true, 1, 3e-2f},
        {"no audio: the prompt's own embeddings", 0, true, 1, 3e-2f},
    };
    // Character literals serve directly as token ids, so 'a' is id 97 and '\n' is id 10.
    const std::vector<int32_t> prefix = {CanaryQwenIds::kImStart, CanaryQwenIds::kUser, 'a'};
    const std::vector<int32_t> suffix = {CanaryQwenIds::kImEnd, '\n'};
    const int32_t next_token = 'q';
    for (const GraphCase & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> ids = prefix;
        // One placeholder id per audio row keeps the prompt length right; the embeddings of these
        // ids are overwritten by the audio.
        ids.insert(ids.end(), static_cast<size_t>(c.t_audio), CanaryQwenIds::kAudio);
        ids.insert(ids.end(), suffix.begin(), suffix.end());
        // 3 + 4 + 2 = 9 positions with audio and 5 without, so the 16-cell cache has room for the
        // prompt and the step after it.
        const int n = static_cast<int>(ids.size());
        const std::vector<float> audio = test::random_values(static_cast<size_t>(H * c.t_audio), 77, 0.5f);

        // A copy, so that the inputs of one case do not reach the next. Everything travels as
        // float arrays, which is why the script casts ids, split and tok back to int.
        std::map<std::string, Array> in = weights;
        in["ids"] = {{n}, std::vector<float>(ids.begin(), ids.end())};
        in["split"] = {{2}, {static_cast<float>(prefix.size()), static_cast<float>(c.t_audio)}};
        in["audio"] = {{c.t_audio, H}, audio};
        in["tok"] = {{1}, {static_cast<float>(next_token)}};
        const auto want = test::run_numpy(script, in, kLmRef);

        // Declared outside both graph scopes: the prefill writes the prompt's keys and values here
        // and the step reads them, the only state that passes between the two graphs.
        KvCacheOwner kv;
        ASSERT_TRUE(
            causal_lm::kv_init(&kv.c, test::cpu_backend(), 16, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, c.kv_type));
        {
            GraphRun run;
            const PrefillGraph g =
                build_prefill_graph(run.ctx(), m.weights, hp, kv.c, n, c.t_audio, static_cast<int>(prefix.size()),
                                    static_cast<int>(suffix.size()), (c.flash ? kPrefillFlash : 0) | kPrefillLastRow);
            ASSERT_NE(g.logits, nullptr);
            EXPECT_EQ(g.audio_in == nullptr, c.t_audio == 0);
            std::vector<int> rows;
            // The same list 0 to n - 1 gives the positions and the mask: row i is open through
            // column i, which is the causal triangle.
            for (int i = 0; i < n; ++i) rows.push_back(i);
            ASSERT_TRUE(run.compute(g.graph, [&] {
                set(g.input_ids, ids);
                if (g.audio_in) set(g.audio_in, audio);
                std::vector<int32_t> pos(rows.begin(), rows.end());
                set(g.positions, pos);
                set(g.mask, mask_rows(n, rows));
            }));
            test::expect_close(read(g.logits), want.at("prefill").data, c.tol, c.tol, "prefill logits");
        }
        {
            GraphRun run;
            const int max_n_kv = 16;
            const StepGraph g = build_step_graph(run.ctx(), m.weights, hp, kv.c, max_n_kv, c.flash);
            ASSERT_NE(g.argmax, nullptr);
            // The new token takes position n and cache cell n, just behind the prompt's cells 0 to
            // n - 1. The mask opens cells 0 to n, so the token also attends to itself, and closes
            // the unused rest of the 16-cell window.
            ASSERT_TRUE(run.compute(g.graph, [&] {
                set(g.input_id, std::vector<int32_t>{next_token});
                set(g.position, std::vector<int32_t>{n});
                set(g.kv_idx, std::vector<int64_t>{n});
                set(g.mask, mask_rows(max_n_kv, {n}));
            }));
            const std::vector<float> logits = read(g.logits);
            test::expect_close(logits, want.at("step").data, c.tol, c.tol, "step logits");
            // The graph's own choice is checked against its own logits, not the reference's, so
            // rounding between near-equal values cannot fail it. The initial -1 matches no index.
            int32_t argmax = -1;
            ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
            EXPECT_EQ(argmax, std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
    }
}

TEST(CanaryQwenGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(CanaryQwenFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CanaryQwenModel & m = l.m();
    const CanaryQwenHParams & hp = m.hparams;
    KvCacheOwner kv, empty, batched;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, 1));
    // A batch of 2, so the case that asks for 3 meets a cache of another shape.
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched.c, test::cpu_backend(), 64, hp.n_kv_heads, hp.head_dim,
                                           hp.dec_n_layers, 2, 1));
    struct Case {
        const char * what;
        std::function<bool(ggml_context *)> builds;  // true when the builder gave a graph
        // Matched as a part of the log, so it can stop before text that varies, such as the
        // pointer after "ctx=".
        std::string message;
    };
    // Each case keeps its other arguments consistent so that the intended check is the one that
    // answers: the 65-token prompt has parts that add up to 65 and is one past the 64 cells.
    const Case cases[] = {
        {"no mel frames",
         [&](ggml_context * c) { return build_encoder_graph(c, m.weights, hp, 0, 43, false, "CPU").graph; },
         "canary_qwen encoder: invalid arg (ctx="},
        {"64 mel bands",
         [&](ggml_context * c) {
             // Changes a copy, because hp refers to the loaded model's parameters that the other
             // cases share.
             CanaryQwenHParams h = hp;
             h.num_mels = 64;
             return build_encoder_graph(c, m.weights, h, 100, 43, false, "CPU").graph;
         },
         "canary_qwen encoder: unsupported geometry subsampling_factor=8 num_mels=64"},
        {"empty prompt",
         [&](ggml_context * c) { return build_prefill_graph(c, m.weights, hp, kv.c, 0, 0, 0, 0, 0).graph; },
         "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"parts that do not add up",
         [&](ggml_context * c) { return build_prefill_graph(c, m.weights, hp, kv.c, 20, 10, 6, 5, 0).graph; },
         "canary_qwen decoder: prefix_len(6) + T_audio(10) + suffix_len(5) != T_prompt(20)"},
        {"no cache",
         [&](ggml_context * c) { return build_prefill_graph(c, m.weights, hp, empty.c, 3, 0, 3, 0, 0).graph; },
         "canary_qwen decoder: kv_cache not initialized"},
        {"prompt longer than the cache",
         [&](ggml_context * c) { return build_prefill_graph(c, m.weights, hp, kv.c, 65, 0, 65, 0, 0).graph; },
         "canary_qwen decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0", [&](ggml_context * c) { return build_step_graph(c, m.weights, hp, kv.c, 0, true).graph; },
         "canary_qwen step: invalid arg (max_n_kv=0)"},
        {"step without cache",
         [&](ggml_context * c) { return build_step_graph(c, m.weights, hp, empty.c, 8, true).graph; },
         "canary_qwen step: kv_cache not initialized"},
        {"step window past the cache",
         [&](ggml_context * c) { return build_step_graph(c, m.weights, hp, kv.c, 65, true).graph; },
         "canary_qwen step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill without flash",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, m.weights, hp, batched.c, 8, 2, 2, false).graph;
         },
         "canary_qwen prefill(batched): requires use_flash"},
        {"batched prefill of another batch",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, m.weights, hp, batched.c, 8, 2, 3, true).graph;
         },
         "canary_qwen prefill(batched): kv_cache mismatch"},
        {"batched step without flash",
         [&](ggml_context * c) { return build_step_graph_batched(c, m.weights, hp, batched.c, 8, 2, false).graph; },
         "canary_qwen step(batched): requires use_flash"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh context for each case, so nothing a refused builder left behind carries over.
        // The graphs are never computed here.
        GraphRun run;
        test::LogCapture capture;
        EXPECT_FALSE(c.builds(run.ctx()));
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

// One block names only block 0; with two, block 1 is both the middle and the last tap.
TEST(CanaryQwenGraphs, EncoderTapsAndProjection) {
    for (int blocks : {1, 2}) {
        CanaryQwenFixture f;
        f.enc_n_layers = blocks;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        GraphRun run;
        const EncoderGraph g = build_encoder_graph(run.ctx(), l.m().weights, l.m().hparams, 100, 43, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.output->ne[0], 32);
        // Each halving rounds up: 100, 50, 25, 13.
        EXPECT_EQ(g.output->ne[1], 13);  // 100 frames after three halvings
        // The final tensor has the axes of output swapped: frames come first here, features
        // second.
        EXPECT_EQ(g.final->ne[0], 13);
        EXPECT_EQ(g.final->ne[1], 32);
        // Relative positions for 13 frames run from -12 to 12, which makes 25 rows.
        EXPECT_EQ(g.pos_emb_in->ne[1], 2 * 13 - 1);
        EXPECT_EQ(g.mid_out, g.last_out);
        EXPECT_STREQ(ggml_get_name(g.last_out), ("enc.block." + std::to_string(blocks - 1) + ".out").c_str());
    }
}

}  // namespace
}  // namespace sornak::canary_qwen
