// The diarizer's speaker cache against a numpy reference written from the formulas: chunks with
// scripted probabilities (ties, a speaker that never speaks, silent frames) stream through the
// FIFO into a cache that is compressed several times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/sortformer/speaker_cache.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using sortformer::SpeakerCache;
using sortformer::StreamSettings;

const std::string kRef = SORNAK_TEST_PYTHON_DIR "/speaker_cache_ref.py";

constexpr int kS = 4, kD = 3, kF = 10, kChunks = 8, kLc = 1, kRc = 1;

// Inference row r of chunk i: tenths with many exact ties; speaker 3 never above 0.5; every
// fifth row silent.
float scripted(int i, int r, int s) {
    if ((r + i) % 5 == 0) return 0.02f;
    if (s == 3) return 0.1f;
    return static_cast<float>((i * 7 + r * 3 + s * 5) % 11) / 10.0f;
}
const char * const kScriptedPy =
    "def infer(K, L, i):\n"
    "    n = K + L + 10\n"
    "    P = np.zeros((n, 4), np.float32)\n"
    "    for r in range(n):\n"
    "        for s in range(4):\n"
    "            P[r, s] = 0.02 if (r + i) % 5 == 0 else (0.1 if s == 3 else ((i * 7 + r * 3 + s * 5) % 11) / 10)\n"
    "    return P\n";

TEST(SortformerSpeakerCache, StreamedChunksMatchTheReference) {
    StreamSettings st;
    st.fifo_len = 6;
    st.update_period = 5;
    st.spkcache_len = 24;  // q = 3: the quota and both boosts are small enough to matter
    const std::vector<float> emb = random_values(static_cast<size_t>(kChunks) * kF * kD, 21, 1.0f);
    SpeakerCache c;
    int compressed_at_least_twice = 0;
    for (int i = 0; i < kChunks; ++i) {
        const int n = c.cache_len + c.fifo_len + kF;
        std::vector<float> probs(static_cast<size_t>(n) * kS);
        for (int r = 0; r < n; ++r)
            for (int s = 0; s < kS; ++s) probs[static_cast<size_t>(r) * kS + s] = scripted(i, r, s);
        sortformer::cache_update(c, st, kS, kD, emb.data() + static_cast<size_t>(i) * kF * kD, kF, probs.data(), n, kLc,
                                 kRc);
        if (c.compressions > 0) {
            EXPECT_EQ(c.cache_len, st.spkcache_len);  // a compressed cache is always full length
            EXPECT_EQ(c.cache_emb.size(), static_cast<size_t>(c.cache_len) * kD);
        }
        compressed_at_least_twice = c.compressions;
    }
    ASSERT_GE(compressed_at_least_twice, 2);
    EXPECT_EQ(c.out_frames, kChunks * (kF - kLc - kRc));

    const std::vector<float> settings = {6, 24, 5, 3, 0.2f, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f};
    const auto r = run_numpy(std::string(kScriptedPy) +
                                 "cache, cache_p, silence, out, fifo = ref.stream(list(inputs['emb']), infer, "
                                 "inputs['settings'], 1, 1)\n"
                                 "outputs.update(cache=cache, cache_p=cache_p, silence=silence, out=out, "
                                 "fifo=np.array([fifo], np.float32))\n",
                             {{"emb", {{kChunks, kF, kD}, emb}}, {"settings", {{10}, settings}}}, kRef);
    expect_close(c.cache_emb, r.at("cache").data, 1e-6f, 0, "cache embeddings");
    expect_close(c.cache_probs, r.at("cache_p").data, 1e-6f, 0, "cache probabilities");
    expect_close(c.silence_emb, r.at("silence").data, 1e-5f, 1e-5f, "silence embedding");
    expect_close(c.out_probs, r.at("out").data, 0, 0, "output probabilities");
    EXPECT_EQ(c.fifo_len, static_cast<int>(r.at("fifo").data[0]));
    EXPECT_GT(c.silence_count, 0);

    // Speaker 3 never spoke: its block holds only silence slots, which carry the silence
    // embedding and zero probabilities.
    int silent_rows = 0;
    for (int t = 0; t < c.cache_len; ++t) {
        EXPECT_LE(c.cache_probs[static_cast<size_t>(t) * kS + 3], 0.5f) << t;
        bool zero = true;
        for (int s = 0; s < kS; ++s) zero = zero && c.cache_probs[static_cast<size_t>(t) * kS + s] == 0.0f;
        silent_rows += zero;
    }
    EXPECT_GE(silent_rows, 3 * kS);
}

TEST(SortformerSpeakerCache, BoostTopFramesPerSpeakerWithTiesToTheEarlierFrame) {
    // Frame-major (frame, speaker): speaker 0 scores 3, 1, 1, 0 (frames 1 and 2 tie), speaker 1
    // scores 5, 4, 2, 6.
    std::vector<float> scores = {3.0f, 5.0f, 1.0f, 4.0f, 1.0f, 2.0f, 0.0f, 6.0f};
    sortformer::boost_top_frames(scores, 4, 2, 2, 1.0f);
    const float l = 0.6931472f;
    expect_close(scores, {3.0f + l, 5.0f + l, 1.0f + l, 4.0f, 1.0f, 2.0f, 0.0f, 6.0f + l}, 0);
    std::vector<float> same = scores;
    sortformer::boost_top_frames(same, 4, 2, 0, 2.0f);
    EXPECT_EQ(same, scores);
}

// A chunk no longer than its contexts has no frames of its own and moves nothing.
TEST(SortformerSpeakerCache, ChunkShorterThanItsContextsAddsNothing) {
    StreamSettings st;
    SpeakerCache c;
    const std::vector<float> emb(2 * kD, 1.0f), probs(2 * kS, 0.9f);
    sortformer::cache_update(c, st, kS, kD, emb.data(), 1, probs.data(), 1, 1, 1);
    EXPECT_EQ(c.fifo_len, 0);
    EXPECT_EQ(c.out_frames, 0);
    EXPECT_TRUE(c.fifo_emb.empty());
}

}  // namespace
}  // namespace sornak::test
