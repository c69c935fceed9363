/*
 * Turns the tokens decoded for one window into timed pieces and readable text. split_segments cuts
 * where two timestamps meet, has segment_text decode the words of a cut and works out how far the
 * window moves from the same closing timestamp. segment_text drops ids that are not text before
 * decoding and trims the result. timestamped_text stands apart from that path and keeps the times
 * visible.
 */
#include "arch/whisper/segments.h"

#include <algorithm>
#include <cstdio>

#include "arch/whisper/token_rules.h"

namespace sornak::whisper {

namespace {

// Timestamp tokens count in steps of 20 ms, two mel frames.
constexpr int64_t kMsPerTimestamp = 20;

}  // namespace

std::string trim_blanks(const std::string & text) {
    const char * blanks = " \t\n\r";
    const size_t first = text.find_first_not_of(blanks);
    // An all-blank text has to leave here, since substr throws for a start of npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string segment_text(const std::vector<int32_t> & tokens, size_t first, size_t end, int32_t ts_begin,
                         int32_t n_vocab, const Tokenizer & tokenizer) {
    std::vector<int32_t> text;
    for (size_t i = first; i < std::min(end, tokens.size()); ++i)
        if (is_text_token(tokens[i], ts_begin, n_vocab)) text.push_back(tokens[i]);
    if (text.empty()) return {};
    return trim_blanks(tokenizer.decode(text.data(), static_cast<int32_t>(text.size())));
}

SegmentSplit split_segments(const std::vector<int32_t> & t, const Tokenizer & tokenizer, int64_t offset_ms,
                            int32_t window_frames, bool with_segments, int32_t ts_begin, int32_t n_vocab) {
    SegmentSplit out;
    out.advance = window_frames;
    const size_t n = t.size();
    const auto ts = [&](size_t i) { return is_timestamp(t[i], ts_begin, n_vocab); };
    const auto add = [&](size_t s, size_t u, int64_t t0_ms, int64_t t1_ms) {
        std::string text = with_segments ? segment_text(t, s, u, ts_begin, n_vocab, tokenizer) : std::string();
        if (!text.empty()) {
            SegmentEntry seg;
            seg.text = std::move(text);
            seg.t0_ms = t0_ms;
            seg.t1_ms = t1_ms;
            out.segments.push_back(std::move(seg));
        }
        out.token_ranges.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(s),
                                      t.begin() + static_cast<std::ptrdiff_t>(u));
    };

    // Each entry is the exclusive end of a segment: the index of the second timestamp of a
    // touching pair, where the next segment opens.
    std::vector<size_t> pairs;
    for (size_t i = 0; i + 1 < n; ++i)
        if (ts(i) && ts(i + 1)) pairs.push_back(i + 1);
    // Testing n >= 2 first keeps n - 2 from wrapping around.
    const bool single_end = n >= 2 && !ts(n - 2) && ts(n - 1);

    if (pairs.empty()) {
        if (n == 0) return out;
        // No complete segment: the whole window is one, closed by its last timestamp when it has one.
        int64_t d = window_frames / 2;
        // d counts 20 ms steps, so 3000 frames start it at 1500 steps, or 30000 ms. A timestamp
        // equal to ts_begin is passed over because it would close the segment at zero length.
        for (size_t i = n; i-- > 0;) {
            if (ts(i) && t[i] != ts_begin) {
                d = t[i] - ts_begin;
                break;
            }
        }
        add(0, n, offset_ms, offset_ms + kMsPerTimestamp * d);
        return out;
    }

    if (single_end)
        pairs.push_back(n);
    else
        pairs.back() += 1;  // the last complete segment's range also takes its closing timestamp
    size_t s = 0;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const size_t u = pairs[k];
        if (s < u && ts(s)) {
            const bool last = k + 1 == pairs.size();
            // With T50 for ts_begin + 50, the tokens T0 a T50 T50 b give the pair end 3, raised to
            // 4, so the closing T50 is at u - 2 = 2. The range is [0, 4), timed 0 to 1000 ms, b is
            // left out, and the advance becomes 2 × 50 = 100 frames.
            const size_t e = last && !single_end ? u - 2 : u - 1;
            if (e >= s && e < n && ts(e)) {
                const int64_t start = t[s] - ts_begin;
                const int64_t stop = std::max<int64_t>(t[e] - ts_begin, start);
                add(s, u, offset_ms + kMsPerTimestamp * start, offset_ms + kMsPerTimestamp * stop);
            }
        }
        s = u;
    }
    if (!single_end) {
        const size_t u = pairs.back();
        if (u >= 2 && u - 2 < n && ts(u - 2)) out.advance = 2 * (t[u - 2] - ts_begin);
    }
    return out;
}

std::string timestamped_text(const Tokenizer & tokenizer, const std::vector<int32_t> & ids, int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> pending;
    const auto flush = [&] {
        if (!pending.empty()) out += tokenizer.decode(pending.data(), static_cast<int32_t>(pending.size()));
        pending.clear();
    };
    for (const int32_t id : ids) {
        if (id < ts_begin) {
            pending.push_back(id);
            continue;
        }
        // Pending text goes out before the marker to keep the order of the ids; an id 75 above
        // ts_begin then prints as 1.50.
        flush();
        char marker[32];
        std::snprintf(marker, sizeof(marker), "<|%.2f|>", (id - ts_begin) * 0.02);
        out += marker;
    }
    flush();
    return out;
}

}  // namespace sornak::whisper
