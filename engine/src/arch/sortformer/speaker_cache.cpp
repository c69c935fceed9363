/*
 * Keeps the streaming diarizer's memory bounded while retaining frames for every speaker. After
 * each forward, cache_update appends the chunk's own frames to a FIFO and emits their
 * probabilities; when the FIFO overflows, its oldest frames move to the speaker cache. When the
 * cache outgrows its length, compress_cache scores every frame for every speaker and keeps the
 * best, with silence filling the spare slots. Embeddings and probabilities are stored as flat
 * rows, one per frame, and must stay in step with the frame counts.
 */
#include "arch/sortformer/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "core/switches.h"
#include "debug/dump.h"

namespace sornak::sortformer {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

using Rows = std::vector<float>;

void append_rows(Rows & to, const float * from, int64_t rows, int64_t width) {
    if (rows > 0) to.insert(to.end(), from, from + rows * width);
}

void dump_compression(const SpeakerCache & c, const StreamSettings & s, int32_t n_speakers, int32_t n,
                      const std::vector<int32_t> & frames, const std::vector<float> & disabled,
                      const Rows & new_probs) {
    // Needs both general dumping and its own non-empty variable. It must run before compress_cache
    // replaces the cache, as it reads the old probabilities from there.
    if (!dump_enabled() || !getenv_nonempty("SORNAK_SORTFORMER_COMPRESS_DUMP")) return;
    char name[64];
    const auto dump = [&](const char * what, const float * data, int64_t rows, int64_t width) {
        std::snprintf(name, sizeof name, "compress.%03d.%s", c.compressions, what);
        const int64_t shape[2] = {rows, width};
        dump_host_f32(name, data, rows * width, shape, width > 1 ? 2 : 1, "compress");
    };
    dump("input_preds", c.cache_probs.data(), n, n_speakers);
    const std::vector<float> frame_values(frames.begin(), frames.end());
    dump("frame_idx", frame_values.data(), s.spkcache_len, 1);
    dump("is_disabled", disabled.data(), s.spkcache_len, 1);
    dump("spkcache_preds", new_probs.data(), s.spkcache_len, n_speakers);
}

}  // namespace

// Ranks each speaker's column by itself and adds scale × ln 2 to its k best frames, so a scale of
// 2 adds about 1.386. Frames at minus infinity stay there, and k is capped at the frame count.
void boost_top_frames(std::vector<float> & scores, int32_t n_frames, int32_t n_speakers, int32_t k, float scale) {
    if (k <= 0 || n_frames <= 0) return;
    std::vector<int32_t> order(static_cast<size_t>(n_frames));
    const int32_t top = std::min(k, n_frames);
    for (int32_t s = 0; s < n_speakers; ++s) {
        std::iota(order.begin(), order.end(), 0);
        const auto score = [&](int32_t t) { return scores[static_cast<size_t>(t) * n_speakers + s]; };
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return score(a) > score(b); });
        for (int32_t i = 0; i < top; ++i) scores[static_cast<size_t>(order[i]) * n_speakers + s] += scale * kLn2;
    }
}

// Rewrites the cache as exactly spkcache_len rows, grouped by speaker and in time order within
// each. It needs cache_probs to hold a row for each of the cache_len frames.
void compress_cache(SpeakerCache & c, const StreamSettings & st, int32_t S, int32_t d) {
    const int32_t n = c.cache_len, slots = st.silence_slots_per_speaker, len = st.spkcache_len;
    // Frames each speaker may claim once its silence slots are set aside: a length of 188 with 4
    // speakers and 3 slots gives 47 - 3 = 44.
    const float q = static_cast<float>((S > 0 ? len / S : 0) - slots);
    const Rows & p = c.cache_probs;
    const auto at = [S](int32_t t, int32_t s) { return static_cast<size_t>(t) * S + s; };
    Rows score(static_cast<size_t>(n) * S);
    for (int32_t t = 0; t < n; ++t) {
        float base = 0.0f;
        for (int32_t j = 0; j < S; ++j) base += std::log(std::max(1.0f - p[at(t, j)], st.score_floor));
        for (int32_t s = 0; s < S; ++s) {
            const float v = p[at(t, s)];
            // Away from the floor this is ln(2 × p × product of the others' (1 - p)), positive
            // when the speaker is likely to be talking alone. With p = 0.9, one other speaker at
            // 0.1 gives ln 1.62 = 0.48, but at 0.6 it gives ln 0.72 = -0.33.
            score[at(t, s)] =
                std::log(std::max(v, st.score_floor)) - std::log(std::max(1.0f - v, st.score_floor)) + base + kLn2;
            // Minus infinity rules the frame out for this speaker, and no later boost can bring it
            // back.
            if (!(v > 0.5f)) score[at(t, s)] = -kInf;
        }
    }
    const auto positive_quota = static_cast<int32_t>(std::floor(st.positive_quota_rate * q));
    for (int32_t s = 0; s < S; ++s) {
        int32_t positive = 0;
        for (int32_t t = 0; t < n; ++t) positive += score[at(t, s)] > 0.0f;
        // A speaker short of clear frames keeps its overlapped ones too; with enough clear frames,
        // the loop below drops those that do not score above zero.
        if (positive < positive_quota) continue;
        for (int32_t t = 0; t < n; ++t)
            if (p[at(t, s)] > 0.5f && !(score[at(t, s)] > 0.0f)) score[at(t, s)] = -kInf;
    }
    // Rows from index `len` on were appended since the cache last had its full length, so this
    // favours newer frames over those already kept.
    if (S > 0 && st.recent_boost > 0.0f && len < n)
        for (size_t i = static_cast<size_t>(len) * S; i < score.size(); ++i) score[i] += st.recent_boost;
    boost_top_frames(score, n, S, static_cast<int32_t>(std::floor(st.double_boost_rate * q)), 2.0f);
    // Ranks the already boosted scores, so when this count is at least as large as the previous
    // one, the strongest frames receive both boosts, 3 × ln 2 in all.
    boost_top_frames(score, n, S, static_cast<int32_t>(std::floor(st.single_boost_rate * q)), 1.0f);

    // The extra rows score plus infinity for every speaker and so are picked first, reserving the
    // silence slots. They must come after the boosts, which index by the real frame count.
    const int32_t rows = n + std::max(slots, 0);
    score.resize(static_cast<size_t>(rows) * S, kInf);
    // Speaker-major entries x = s × rows + t, best first, ties to the smaller x.
    std::vector<int32_t> entries(static_cast<size_t>(rows) * S);
    std::iota(entries.begin(), entries.end(), 0);
    const auto entry_score = [&](int32_t x) { return score[at(x % rows, x / rows)]; };
    const int32_t k = std::min<int32_t>(len, rows * S);
    std::stable_sort(entries.begin(), entries.end(),
                     [&](int32_t a, int32_t b) { return entry_score(a) > entry_score(b); });
    std::vector<int32_t> list(static_cast<size_t>(std::max(len, 0)), st.sentinel_index);
    // Entries ruled out for their speaker become sentinels, as do positions beyond k, so the list
    // keeps its full length even when few frames qualify.
    for (int32_t i = 0; i < k; ++i) list[i] = entry_score(entries[i]) == -kInf ? st.sentinel_index : entries[i];
    // Ascending order restores speaker, then time. With 200 frames and 203 rows, entry 410 is
    // speaker 2, frame 4, while 405 is speaker 1, row 202, a silence slot. One frame can appear
    // under several speakers.
    std::sort(list.begin(), list.end());

    Rows emb, probs;
    std::vector<int32_t> frames;
    std::vector<float> disabled;
    // Gives a zero vector if no silent frame has been seen yet; an existing mean of the right
    // width is left as it is.
    c.silence_emb.resize(static_cast<size_t>(d), 0.0f);
    for (const int32_t x : list) {
        const int32_t t = x % rows;
        const bool off = x == st.sentinel_index || t >= n;
        frames.push_back(off ? 0 : t);
        disabled.push_back(off ? 1.0f : 0.0f);
        if (off) {
            append_rows(emb, c.silence_emb.data(), 1, d);
            probs.insert(probs.end(), static_cast<size_t>(S), 0.0f);
        } else {
            append_rows(emb, c.cache_emb.data() + static_cast<size_t>(t) * d, 1, d);
            append_rows(probs, p.data() + at(t, 0), 1, S);
        }
    }
    dump_compression(c, st, S, n, frames, disabled, probs);
    ++c.compressions;
    // The replacement waits until here because `p` refers to cache_probs throughout the selection
    // and copying above.
    c.cache_emb = std::move(emb);
    c.cache_probs = std::move(probs);
    c.cache_len = len;
}

// `probs` covers the cache, the FIFO and the chunk with its contexts, in that order, while `emb`
// covers the chunk alone. The entry lengths are saved first because every offset into `probs`
// depends on them.
void cache_update(SpeakerCache & c, const StreamSettings & st, int32_t S, int32_t d, const float * emb, int32_t F,
                  const float * probs, int32_t n_probs, int32_t lc, int32_t rc) {
    const int32_t k_entry = c.cache_len, L = c.fifo_len;
    // A chunk shorter than its contexts has no frames of its own.
    const int32_t m = std::max(F - lc - rc, 0);
    // Too few rows leave the whole state untouched, so the frame counts cannot drift from the
    // stored data.
    if (n_probs < k_entry + L + lc + m) return;
    // Frames still in the FIFO take their probabilities from the newest forward, replacing the
    // earlier estimates.
    c.fifo_probs.assign(probs + static_cast<size_t>(k_entry) * S, probs + static_cast<size_t>(k_entry + L) * S);
    const float * chunk_probs = probs + static_cast<size_t>(k_entry + L + lc) * S;
    append_rows(c.fifo_emb, emb + static_cast<size_t>(lc) * d, m, d);
    append_rows(c.fifo_probs, chunk_probs, m, S);
    c.fifo_len += m;
    if (c.fifo_len > st.fifo_len) {
        // Pops at least an update period at a time so that overflow does not recur on every chunk.
        // With a limit of 188, a period of 144 and 194 frames held, the excess is 6 but 144 leave,
        // and 50 remain.
        const int32_t pop = std::min(std::max(c.fifo_len - st.fifo_len, st.update_period), c.fifo_len);
        if (pop > 0) {
            c.silence_emb.resize(static_cast<size_t>(d), 0.0f);
            std::vector<int32_t> silent;
            for (int32_t t = 0; t < pop; ++t) {
                float sum = 0.0f;
                for (int32_t s = 0; s < S; ++s) sum += c.fifo_probs[static_cast<size_t>(t) * S + s];
                if (sum < st.silence_threshold) silent.push_back(t);
            }
            if (!silent.empty()) {
                const int32_t count = c.silence_count + static_cast<int32_t>(silent.size());
                for (int32_t j = 0; j < d; ++j) {
                    float sum = 0.0f;
                    for (const int32_t t : silent) sum += c.fifo_emb[static_cast<size_t>(t) * d + j];
                    // Running mean weighted by the frames already counted: a mean of 2 over 3
                    // frames, joined by 2 frames summing to 6, becomes (6 + 2 × 3) / 5 = 2.4.
                    c.silence_emb[j] = (sum + c.silence_emb[j] * c.silence_count) / std::max(count, 1);
                }
                c.silence_count = count;
            }
            const auto emb_end = c.fifo_emb.begin() + static_cast<ptrdiff_t>(pop) * d;
            const auto prob_end = c.fifo_probs.begin() + static_cast<ptrdiff_t>(pop) * S;
            const Rows popped_probs(c.fifo_probs.begin(), prob_end);
            c.cache_emb.insert(c.cache_emb.end(), c.fifo_emb.begin(), emb_end);
            c.fifo_emb.erase(c.fifo_emb.begin(), emb_end);
            c.fifo_probs.erase(c.fifo_probs.begin(), prob_end);
            c.fifo_len -= pop;
            c.cache_len += pop;
            // Until the first compression the cache stores no probabilities of its own; from then
            // on each popped row must be added to keep them aligned with the embeddings.
            if (c.cache_probs_valid)
                c.cache_probs.insert(c.cache_probs.end(), popped_probs.begin(), popped_probs.end());
            if (c.cache_len > st.spkcache_len) {
                // The first overflow takes the older frames' probabilities from the current
                // forward, where they are the first k_entry rows, and the popped rows follow in
                // the same order as their embeddings.
                if (!c.cache_probs_valid) {
                    c.cache_probs.assign(probs, probs + static_cast<size_t>(k_entry) * S);
                    c.cache_probs.insert(c.cache_probs.end(), popped_probs.begin(), popped_probs.end());
                    c.cache_probs_valid = true;
                }
                compress_cache(c, st, S, d);
            }
        }
    }
    // Output is taken from the caller's buffer, so popping and compression do not affect it.
    // Context frames are left out, and each chunk adds only its own m rows.
    append_rows(c.out_probs, chunk_probs, m, S);
    c.out_frames += m;
}

}  // namespace sornak::sortformer
