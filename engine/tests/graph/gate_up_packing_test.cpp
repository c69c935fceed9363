// Gate/up packing over weights laid out as a model file places them: aliased when every up
// follows its gate, copied (with the reason counted) when not, the switch, and the refusals.
#include "graph/gate_up_packing.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "support/log_capture.h"

namespace sornak {
namespace {

using test::LogCapture;

// Builds small gate and up matrices in a CPU buffer, joins chosen pairs through pack_gate_up, then
// checks the returned status, the log line and the joined values. Layout owns the source tensors
// and remembers their values, and Packing turns index pairs into entries and owns the result. An
// aliased result points into the Layout's buffer, so a Layout has to outlive the Packing made from
// it. Each log check needs its LogCapture in place before the packing call.
constexpr int64_t kHidden = 64, kInter = 32;

// Weights allocated in one CPU buffer in declaration order, each filled with its own values.
struct Layout {
    // Owns the tensor descriptors that the tensors vector points at; their data lives in the
    // buffer below.
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    std::vector<ggml_tensor *> tensors;
    // Parallel to tensors: values[i] is what reading tensors[i] back should give for F32 and F16.
    // For a quantised type it holds the values before quantisation, so those can't be compared
    // exactly.
    std::vector<std::vector<float>> values;

    // One tensor per type, [hidden, intermediate] each.
    explicit Layout(const std::vector<ggml_type> & types) {
        // The last argument is no_alloc: the context holds descriptors only, and the data is
        // placed by the buffer allocation below, after all tensors are declared.
        ctx.reset(ggml_init({ggml_tensor_overhead() * (types.size() + 1), nullptr, true}));
        for (ggml_type type : types) tensors.push_back(ggml_new_tensor_2d(ctx.get(), type, kHidden, kInter));
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), test::cpu_backend()));
        // One generator serves all tensors and moves to a new seed for each, so a swapped gate and
        // up would show as wrong values, while the fixed start keeps runs repeatable.
        test::Randoms rnd(77);
        for (ggml_tensor * t : tensors) {
            // Rounding before storing lets later checks use exact equality: an F16 value widened
            // back to float is the same number that was remembered.
            auto v = test::rounded(t->type, rnd.values(static_cast<size_t>(ggml_nelements(t)), 1.0f));
            std::vector<uint8_t> raw(ggml_nbytes(t));
            // ggml's type traits have no conversion functions for F32, so its bytes are copied
            // directly, here and in read_f16_or_f32.
            if (t->type == GGML_TYPE_F32)
                std::memcpy(raw.data(), v.data(), raw.size());
            else
                ggml_get_type_traits(t->type)->from_float_ref(v.data(), raw.data(), ggml_nelements(t));
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
            values.push_back(v);
        }
    }
};

std::vector<float> read_f16_or_f32(const ggml_tensor * t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32)
        std::memcpy(out.data(), raw.data(), raw.size());
    else
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), ggml_nelements(t));
    return out;
}

// Declare it after the Layout it packs: locals are destroyed in reverse order, so the packed
// tensors are released while the weights they may alias still exist.
struct Packing {
    std::vector<ggml_tensor *> outs;
    PackedWeights packed;
    ~Packing() { free_packed_weights(&packed); }

    sornak_status run(const Layout & l, const std::vector<std::pair<int, int>> & pairs) {
        // Sized before the loop takes &outs[i], since a later resize could move the elements and
        // leave the entries pointing at freed memory. The nulls let expect_packed notice a block
        // that was never filled.
        outs.assign(pairs.size(), nullptr);
        std::vector<GateUpEntry> entries;
        for (size_t i = 0; i < pairs.size(); ++i)
            entries.push_back({l.tensors[static_cast<size_t>(pairs[i].first)],
                               l.tensors[static_cast<size_t>(pairs[i].second)], &outs[i]});
        return pack_gate_up(test::cpu_backend(), kHidden, kInter, entries, &packed, "lm");
    }
};

// Every packed tensor holds its gate's values followed by its up's.
void expect_packed(const Layout & l, const Packing & p, const std::vector<std::pair<int, int>> & pairs) {
    // The fatal assertion below leaves only this helper, not the calling test.
    for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_NE(p.outs[i], nullptr);
        EXPECT_EQ(p.outs[i]->ne[0], kHidden);
        EXPECT_EQ(p.outs[i]->ne[1], 2 * kInter);
        // Rows lie one after another in memory, so stacking the gate's 32 rows and the up's 32
        // rows into 64 equals appending one flat array to the other.
        std::vector<float> want = l.values[static_cast<size_t>(pairs[i].first)];
        const auto & up = l.values[static_cast<size_t>(pairs[i].second)];
        want.insert(want.end(), up.begin(), up.end());
        EXPECT_EQ(read_f16_or_f32(p.outs[i]), want) << "block " << i;
    }
}

TEST(GateUpPackingTest, AdjacentPairsAreAliasedWithoutABuffer) {
    // Each F16 tensor takes 64 * 32 * 2 = 4096 bytes, so every up starts 4096 bytes after its gate
    // with no padding between them.
    const Layout l({GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16});
    const std::vector<std::pair<int, int>> pairs{{0, 1}, {2, 3}};
    LogCapture log;
    Packing p;
    ASSERT_EQ(p.run(l, pairs), SORNAK_STATUS_OK);
    // With every block aliased nothing needs storage of its own, so no buffer is made.
    EXPECT_EQ(p.packed.buffer, nullptr);
    EXPECT_EQ(p.outs[0]->data, l.tensors[0]->data);
    EXPECT_EQ(p.outs[1]->data, l.tensors[2]->data);
    expect_packed(l, p, pairs);
    // The two blocks hold 16384 bytes together, about 0.016 MiB, which prints as 0.0.
    EXPECT_TRUE(log.contains("lm: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)")) << log.lines.size();
    EXPECT_FALSE(log.contains("copied"));
}

TEST(GateUpPackingTest, CopiedBlocksNameTheirReason) {
    struct Case {
        const char * what;
        std::vector<ggml_type> types;
        std::vector<std::pair<int, int>> pairs;
        // Null unsets the variable, so a setting in the caller's environment can't change the
        // case. "0" leaves aliasing on, which is why the last case reports the tensor order and
        // not the switch.
        const char * switch_value;
        const char * line;
    };
    const auto f32 = GGML_TYPE_F32;
    // In the second case tensor 3 lies between gate 2 and up 4, so that block is copied while {0,
    // 1} is still aliased. The last case swaps the roles: the tensors touch, but the up comes
    // first.
    const Case cases[] = {
        {"switch on",
         {f32, f32, f32, f32},
         {{0, 1}, {2, 3}},
         "1",
         "lm: gate+up packed by copying (2 blocks; disabled by SORNAK_NO_GATE_UP_ALIAS x2)"},
        {"one up elsewhere",
         {f32, f32, f32, f32, f32},
         {{0, 1}, {2, 4}},
         nullptr,
         "lm: gate+up aliased for 1/2 blocks (0.0 MiB not duplicated); copied up does not follow gate x1"},
        {"up before gate",
         {f32, f32},
         {{1, 0}},
         "0",
         "lm: gate+up packed by copying (1 blocks; up does not follow gate x1)"},
    };
    for (const auto & c : cases) {
        const test::ScopedEnv env("SORNAK_NO_GATE_UP_ALIAS", c.switch_value);
        const Layout l(c.types);
        LogCapture log;
        Packing p;
        ASSERT_EQ(p.run(l, c.pairs), SORNAK_STATUS_OK) << c.what;
        // A single copied block is enough to need a buffer, even when the other block is aliased.
        EXPECT_NE(p.packed.buffer, nullptr) << c.what;
        expect_packed(l, p, c.pairs);
        EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << (log.lines.empty() ? "" : log.lines.back());
    }
}

TEST(GateUpPackingTest, ViewsAndForeignBuffersAreCopied) {
    // Two Layouts mean two separate buffers, which gives the second entry its reason for copying.
    const Layout a({GGML_TYPE_F32, GGML_TYPE_F32}), b({GGML_TYPE_F32});
    // A view standing for the up tensor, over the bytes right after the gate.
    ggml_context_ptr vctx(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
    // The view covers the whole up tensor at offset 0, so its address does follow the gate; being
    // a view is the only thing that rules out the alias.
    ggml_tensor * view = ggml_view_2d(vctx.get(), a.tensors[1], kHidden, kInter, a.tensors[1]->nb[1], 0);
    // The context allocates no data, so the view gets its buffer and address from its source here,
    // before packing reads it.
    ASSERT_EQ(ggml_backend_view_init(view), GGML_STATUS_SUCCESS);
    ggml_tensor * outs[2] = {};
    // Held directly and not in a Packing, because the test looks at the fields after freeing and
    // then frees a second time.
    PackedWeights packed;
    LogCapture log;
    ASSERT_EQ(pack_gate_up(test::cpu_backend(), kHidden, kInter,
                           {{a.tensors[0], view, &outs[0]}, {a.tensors[0], b.tensors[0], &outs[1]}}, &packed, "lm"),
              SORNAK_STATUS_OK);
    EXPECT_TRUE(
        log.contains("lm: gate+up packed by copying (2 blocks; gate/up in different buffers x1, gate/up is a "
                     "view x1)"))
        << (log.lines.empty() ? "" : log.lines.back());
    std::vector<float> want = a.values[0];
    want.insert(want.end(), b.values[0].begin(), b.values[0].end());
    EXPECT_EQ(read_f16_or_f32(outs[1]), want);
    free_packed_weights(&packed);
    EXPECT_EQ(packed.ctx, nullptr);
    EXPECT_EQ(packed.buffer, nullptr);
    free_packed_weights(&packed);  // again: nothing to free
}

TEST(GateUpPackingTest, RefusesBadArgumentsAndEntries) {
    // Tensors 0 and 1 differ in type only, for the mismatch case; ggml numbers F16 as 1 and Q8_0
    // as 8, the codes seen in the message.
    const Layout l({GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_F32});
    ggml_tensor * out = nullptr;
    {
        LogCapture log;
        PackedWeights packed;
        EXPECT_EQ(pack_gate_up(test::cpu_backend(), 0, kInter, {{l.tensors[0], l.tensors[0], &out}}, &packed, "lm"),
                  SORNAK_STATUS_GGUF_LOAD_ERROR);
        // Bad dimensions are refused before a context is made, so this path leaves nothing to
        // free.
        EXPECT_EQ(packed.ctx, nullptr);
        EXPECT_TRUE(log.contains("lm: pack_gate_up invalid args (hidden=0 intermediate=32 n=1)"));
    }
    struct Case {
        GateUpEntry entry;
        int32_t inter;
        const char * line;
    };
    // The size case asks for 33 rows where the tensors have 32: 2 * 64 * 33 * 4 = 16896 bytes
    // wanted, against 64 * 32 * 4 = 8192 in each.
    const Case cases[] = {
        {{l.tensors[0], l.tensors[1], &out}, kInter, "lm: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)"},
        {{l.tensors[0], nullptr, &out}, kInter, "lm: pack_gate_up entry 0 has null member"},
        {{l.tensors[2], l.tensors[2], &out},
         kInter + 1,
         "lm: pack_gate_up entry 0 size mismatch (16896 vs 8192 + 8192)"},
    };
    for (const auto & c : cases) {
        LogCapture log;
        PackedWeights packed;
        EXPECT_EQ(pack_gate_up(test::cpu_backend(), kHidden, c.inter, {c.entry}, &packed, "lm"),
                  SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(packed.ctx, nullptr);  // left for the model's teardown
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // A refused entry still leaves a context behind, so the caller must free after a failure
        // too.
        free_packed_weights(&packed);
    }
}

}  // namespace
}  // namespace sornak
