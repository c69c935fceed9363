/*
 * Splits a recording into sample ranges short enough for one recognizer pass, cutting in pauses
 * where it can. plan_segments drives the work: it feeds the block lengths from scan_blocks to the
 * callback, gathers the returned speech on the current segment's clock and, while more than one
 * maximum segment is pending, takes pauses from silence_gaps and a cut from cut_time. Times are
 * seconds in doubles, lengths are samples, and samples_for is the one rounding between them.
 */
#include "arch/parakeet/longform_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sornak::parakeet {

namespace {

// A stored 0.3 should mean 0.3, not the float's binary neighbour: widen through its short text.
double widen(float v) {
    char text[32];
    // Six significant digits drop the float's error: 0.3f widens to about 0.300000012, prints as
    // 0.3 and parses back as the double nearest 0.3.
    std::snprintf(text, sizeof(text), "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

int64_t samples_for(double seconds, int32_t rate) { return static_cast<int64_t>(std::nearbyint(seconds * rate)); }

bool has_speech_before(const std::vector<SpeechInterval> & p, double limit) {
    // An interval counts when it overlaps the stretch from 0 to the limit; touching an edge is not
    // enough.
    return std::any_of(p.begin(), p.end(), [&](const SpeechInterval & i) { return i.end > 0 && i.start < limit; });
}

double midpoint(const SpeechInterval & g) { return 0.5 * (g.start + g.end); }

// Seconds after the segment start at which to cut: inside the last pause that lies wholly within
// the allowed range, else the last whose middle does, else at the longest allowed segment.
double cut_time(const std::vector<SpeechInterval> & gaps, const LongformConfig & cfg) {
    const double lo = cfg.min_segment_seconds, hi = cfg.max_segment_seconds;
    // A whole pause wins over a later partial one: with a range of 10 to 30 s and pauses 12–13 and
    // 29–30.6, the cut is 12.5, not 29.8.
    for (auto g = gaps.rbegin(); g != gaps.rend(); ++g)
        if (g->start >= lo && g->end <= hi) return midpoint(*g);
    for (auto g = gaps.rbegin(); g != gaps.rend(); ++g)
        if (midpoint(*g) >= lo && midpoint(*g) <= hi) return midpoint(*g);
    return hi;
}

}  // namespace

LongformConfig longform_config(const fastconformer::EncoderHparams & hp) {
    LongformConfig c;
    c.sample_rate = hp.sample_rate;
    // A hop of 160 samples at 16000 Hz with subsampling 8 gives 0.08 s per encoder frame. The tail
    // lengths and min_samples are not set here and keep their defaults.
    c.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) / hp.sample_rate *
                                               static_cast<double>(hp.subsampling_factor)
                                         : 0.0;
    c.speech_threshold = hp.speech_threshold;
    c.min_speech_seconds = widen(hp.min_speech_seconds);
    c.min_gap_seconds = widen(hp.min_gap_seconds);
    c.max_segment_seconds = widen(hp.max_segment_seconds);
    c.min_segment_seconds = widen(hp.min_segment_seconds);
    c.min_pause_seconds = widen(hp.min_pause_seconds);
    c.scan_block_seconds = widen(hp.scan_block_seconds);
    return c;
}

bool fits_one_segment(int64_t n_samples, const LongformConfig & cfg) {
    // Rounds the limit just as plan_segments does, so the two agree on an input of exactly that
    // length.
    return n_samples <= samples_for(cfg.max_segment_seconds, cfg.sample_rate);
}

std::vector<int64_t> scan_blocks(int64_t n_samples, const LongformConfig & cfg) {
    std::vector<int64_t> blocks;
    const int64_t block = samples_for(cfg.scan_block_seconds, cfg.sample_rate);
    const int64_t tail = std::max({samples_for(cfg.tail_floor_seconds, cfg.sample_rate),
                                   samples_for(cfg.tail_seconds, cfg.sample_rate), int64_t{4}});
    for (int64_t covered = 0; covered < n_samples;) {
        const int64_t remaining = n_samples - covered;
        // Shortens the last full block so that a whole tail remains: 164000 samples with a block
        // of 160000 and a tail of 8000 give 156000 and 8000, not 160000 and 4000.
        const int64_t k = remaining <= block ? remaining : std::min(block, remaining - tail);
        // A block setting below the tail would never advance; take the rest whole instead.
        blocks.push_back(k > 0 ? k : remaining);
        covered += blocks.back();
    }
    return blocks;
}

std::vector<SpeechInterval> speech_intervals(const float * probs, int n_frames, const LongformConfig & cfg) {
    std::vector<SpeechInterval> runs;
    if (n_frames < 0 || (!probs && n_frames > 0)) return runs;
    int start = -1;
    // The extra step at n_frames counts as silence and closes a run that reaches the last frame.
    for (int i = 0; i <= n_frames; ++i) {
        const bool speech = i < n_frames && probs[i] >= cfg.speech_threshold;
        if (speech && start < 0) start = i;
        if (speech || start < 0) continue;
        const double a = start * cfg.frame_seconds, b = i * cfg.frame_seconds;
        if (!runs.empty() && a - runs.back().end < cfg.min_gap_seconds)
            runs.back().end = b;
        else
            runs.push_back({a, b});
        start = -1;
    }
    // Short runs go only after merging, so brief bursts split by small gaps can add up to a run
    // long enough to keep.
    std::erase_if(runs, [&](const SpeechInterval & r) { return r.end - r.start < cfg.min_speech_seconds; });
    return runs;
}

std::vector<SpeechInterval> silence_gaps(std::vector<SpeechInterval> & intervals, const LongformConfig & cfg,
                                         double end) {
    std::sort(intervals.begin(), intervals.end(), [](const SpeechInterval & a, const SpeechInterval & b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // The small slack lets a pause of exactly the minimum survive rounding in the subtraction.
    const double t = cfg.min_pause_seconds - 1e-6;
    std::vector<SpeechInterval> gaps;
    double covered = 0.0;
    for (const SpeechInterval & i : intervals) {
        if (i.start - covered >= t) gaps.push_back({covered, i.start});
        // Keeps the furthest end so far, so an interval nested in a longer one opens no false
        // pause: 1–5 followed by 2–3 leaves covered at 5.
        covered = std::max(covered, i.end);
    }
    if (end - covered >= t) gaps.push_back({covered, end});
    return gaps;
}

sornak_status plan_segments(int64_t n_samples, const LongformConfig & cfg, const LongformScan & scan,
                            std::vector<LongformSegment> & out) {
    out.clear();
    if (n_samples <= 0) return SORNAK_STATUS_OK;
    const int64_t max = samples_for(cfg.max_segment_seconds, cfg.sample_rate);
    if (max >= n_samples) {
        out.push_back({0, n_samples});
        return SORNAK_STATUS_OK;
    }
    const double rate = cfg.sample_rate;
    // Between steps seg_start + pending equals scan_pos, and the times in p count from seg_start.
    int64_t seg_start = 0, pending = 0, scan_pos = 0;
    std::vector<SpeechInterval> p, block;
    for (const int64_t k : scan_blocks(n_samples, cfg)) {
        // The block vector is not emptied between calls, so the scan must replace its contents. On
        // failure, out keeps the segments planned so far.
        if (const sornak_status st = scan(scan_pos, k, block); st != SORNAK_STATUS_OK) return st;
        const double shift = static_cast<double>(pending) / rate;
        for (const SpeechInterval & i : block) p.push_back({i.start + shift, i.end + shift});
        scan_pos += k;
        pending += k;
        while (pending > max) {
            std::vector<SpeechInterval> sorted = p;
            const std::vector<SpeechInterval> gaps = silence_gaps(sorted, cfg, static_cast<double>(pending) / rate);
            int64_t cut = samples_for(cut_time(gaps, cfg), cfg.sample_rate);
            // A cut must move forward, or a degenerate setting would loop here for ever.
            cut = std::clamp<int64_t>(cut, 1, pending);
            const double l = static_cast<double>(cut) / rate;
            if (has_speech_before(p, l)) out.push_back({seg_start, cut});
            std::vector<SpeechInterval> rest;
            // Speech across the cut is split and moved to the new segment's clock: with a cut at
            // 30 s, 28–33 becomes 0–3.
            for (const SpeechInterval & i : p)
                if (i.end > l) rest.push_back({std::max(0.0, i.start - l), i.end - l});
            p = std::move(rest);
            seg_start += cut;
            pending -= cut;
        }
    }
    if (pending >= cfg.min_samples && has_speech_before(p, static_cast<double>(pending) / rate))
        out.push_back({seg_start, pending});
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
