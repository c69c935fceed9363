// The long-form run: plan segments with the VAD head, transcribe each with the single-pass run,
// and join their results on the recording's clock.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/longform_plan.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/runs.h"
#include "arch/parakeet/utterance.h"
#include "arch/parakeet/vad_graph.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/encoder_inputs.h"

namespace sornak::parakeet {

namespace {

constexpr int kVadAllocSite = 1231;
// The context is created with allocation turned off, so this megabyte holds only tensor and graph
// descriptions. The tensor data gets its memory from the scheduler.
constexpr size_t kVadContextBytes = size_t{1} << 20;
constexpr size_t kVadSchedulerNodes = 8192;

// Lets a unique_ptr own the ggml context, so every early return in VadScan::probabilities frees
// it.
struct ContextFree {
    void operator()(ggml_context * c) const { ggml_free(c); }
};

// The results of the segments so far, on the recording's clock.
struct Joined {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;
    // The three times are sums over the passes. Planning time is added to encode_us only when
    // run_longform writes the session.
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Copies one pass's result from the session onto the end of the joined lists. The pass counts time
// and indices from its own start, so times are shifted by start_ms and indices by the sizes the
// lists had before this pass.
void append_segment(Joined & j, const sornak_session & s, double start_ms, double end_ms) {
    // Shifts a pass-relative time and caps it at the segment's end. For a segment from 30000 to
    // 42000 ms, 1500 becomes 31500, while 12080 would give 42080 and is cut to 42000.
    auto moved = [&](int64_t t) {
        return static_cast<int64_t>(std::llround(std::min(end_ms, start_ms + static_cast<double>(t))));
    };
    // All three bases must be read before the loops below grow the lists. With 40 words already
    // joined, word 3 of this pass becomes word 43.
    const auto seg_base = static_cast<int32_t>(j.segments.size());
    const auto word_base = static_cast<int32_t>(j.words.size());
    const auto token_base = static_cast<int32_t>(j.tokens.size());
    for (TokenEntry t : s.tokens) {
        t.t0_ms = moved(t.t0_ms);
        t.t1_ms = moved(t.t1_ms);
        // Set rather than offset: the tokens and words of a pass all point at the first segment
        // that the pass appends.
        t.segment = seg_base;
        t.word += word_base;
        j.tokens.push_back(std::move(t));
    }
    for (WordEntry w : s.words) {
        w.t0_ms = moved(w.t0_ms);
        w.t1_ms = moved(w.t1_ms);
        w.segment = seg_base;
        w.first_token += token_base;
        j.words.push_back(std::move(w));
    }
    for (SegmentEntry g : s.segments) {
        g.t0_ms = moved(g.t0_ms);
        g.t1_ms = moved(g.t1_ms);
        g.first_word += word_base;
        g.first_token += token_base;
        j.segments.push_back(std::move(g));
    }
    append_text(j.text, s.text);
    append_text(j.raw_text, s.raw_text);
    j.frontend_us += s.frontend_us;
    j.encode_us += s.encode_us;
    j.decode_us += s.decode_us;
}

// One scan block through the VAD head: its per-frame speech probabilities.
class VadScan {
  public:
    // The session, model, samples and config are borrowed, not copied, so they must outlive the
    // scan.
    VadScan(ParakeetSession & s, const ParakeetModel & m, const float * pcm, const LongformConfig & cfg)
        : s_(s), m_(m), pcm_(pcm), cfg_(cfg) {}

    // Called by plan_segments for k samples beginning at sample `start`. The intervals returned
    // are in seconds from the start of the block, not of the recording.
    sornak_status operator()(int64_t start, int64_t k, std::vector<SpeechInterval> & out) {
        out.clear();
        const double rate = cfg_.sample_rate;
        // A block shorter than min_samples is reported as speech from end to end without running
        // the head. It takes no block number and adds no probabilities.
        if (k < cfg_.min_samples) {
            out.push_back({0.0, static_cast<double>(k) / rate});
            return SORNAK_STATUS_OK;
        }
        if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
        const int block = blocks_++;
        std::vector<float> kept;
        if (const sornak_status st = probabilities(start, k, block, kept); st != SORNAK_STATUS_OK) return st;
        // Kept across blocks only for dump_plan; the intervals come from this block's `kept`
        // alone.
        probs_.insert(probs_.end(), kept.begin(), kept.end());
        const double limit = static_cast<double>(k) / rate;
        for (SpeechInterval i : speech_intervals(kept.data(), static_cast<int>(kept.size()), cfg_)) {
            // Frames can reach past the last sample. With 40000 samples at 16000 Hz the limit is
            // 2.5 s, so an interval ending at 2.56 s is cut to 2.5.
            i.end = std::min(i.end, limit);
            out.push_back(i);
        }
        return SORNAK_STATUS_OK;
    }

    int blocks() const { return blocks_; }
    const std::vector<float> & probs() const { return probs_; }

  private:
    // Computes the mel features, builds and allocates the graph, fills its inputs, runs it and
    // reads back one probability per valid frame. `kept` is written only once the graph has run
    // successfully.
    sornak_status probabilities(int64_t start, int64_t k, int block, std::vector<float> & kept) {
        const fastconformer::EncoderHparams & hp = m_.hparams;
        int n_mels = 0, n_frames = 0;
        // The features land in the session's buffer, which must stay untouched until they are
        // uploaded below and, when dumping, written out.
        const int fst = m_.frontend->compute(pcm_ + start, static_cast<size_t>(k), s_.features, n_mels, n_frames,
                                             s_.run_threads(), 0);
        if (fst != SORNAK_STATUS_OK) return static_cast<sornak_status>(fst);
        std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init({kVadContextBytes, nullptr, true}));
        if (!ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
        const VadGraph g = build_vad_graph(ctx.get(), m_.weights, hp, n_frames, m_.backend_name.c_str());
        if (!g.graph || !g.prob) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (const sornak_status st =
                s_.ensure_run_scheduler(m_.backends.backends, kVadSchedulerNodes, "parakeet long-form");
            st != SORNAK_STATUS_OK)
            return st;
        // Drops the previous block's allocation so that the scheduler can take a new graph, whose
        // frame count may differ.
        ggml_backend_sched_reset(s_.run_sched);
        if (!sched_alloc_graph_reported(s_.run_sched, g.graph, "parakeet", kVadAllocSite, n_frames))
            return SORNAK_STATUS_OUT_OF_MEMORY;
        // Inputs can be written only from here on, because the tensors have no memory until the
        // scheduler has allocated the graph.
        ggml_backend_tensor_set(g.mel_in, s_.features.data(), 0, s_.features.size() * sizeof(float));
        const fastconformer::SubsampledLengths lengths =
            fastconformer::subsampled_lengths(hp, static_cast<int>(k), n_frames);
        // A batch of one: each subsampling stage gets its own mask, filled from that stage's valid
        // length.
        for (int stage = 1; stage <= 3; ++stage) {
            ggml_tensor * valid[] = {g.masks.valid_mask_s1, g.masks.valid_mask_s2, g.masks.valid_mask_s3};
            fastconformer::fill_length_mask({lengths}, valid[stage - 1], stage);
        }
        // The extent masks are filled with ones, so they mask nothing out. The graph may lack
        // either one.
        for (ggml_tensor * extent : {g.masks.extent_mask_s2, g.masks.extent_mask_s3}) {
            if (!extent) continue;
            const std::vector<float> ones(static_cast<size_t>(ggml_nelements(extent)), 1.0f);
            ggml_backend_tensor_set(extent, ones.data(), 0, ones.size() * sizeof(float));
        }
        if (compute_graph(s_.run_sched, g.graph, s_.run_threads()) != GGML_STATUS_SUCCESS)
            return SORNAK_STATUS_BACKEND_ERROR;
        const int64_t t = g.prob->ne[1];
        std::vector<float> all(static_cast<size_t>(t));
        ggml_backend_tensor_get(g.prob, all.data(), 0, all.size() * sizeof(float));
        // Frames beyond the valid length are dropped. If the graph gives 126 frames and lengths.s3
        // is 125, the last one goes; a negative length leaves the list empty.
        all.resize(static_cast<size_t>(std::clamp<int64_t>(lengths.s3, 0, t)));
        kept = std::move(all);
        // The dump must happen before returning, while the context that owns the graph's tensors
        // is still alive.
        if (dump_enabled()) dump_block(g, block, n_mels, n_frames, kept);
        return SORNAK_STATUS_OK;
    }

    void dump_block(const VadGraph & g, int block, int n_mels, int n_frames, const std::vector<float> & kept) const {
        // Block 2 is dumped under the prefix "vad.b2.", which keeps blocks from sharing names.
        const std::string stage = "vad.b" + std::to_string(block) + ".";
        dump_push_stage(stage.c_str());
        const int64_t mel_shape[2] = {n_mels, n_frames};
        dump_host_f32("mel", s_.features.data(), int64_t{n_mels} * n_frames, mel_shape, 2, "vad.mel");
        dump_tensor("pre_encode", g.pre_encode, "vad.pre_encode");
        dump_tensor("proj", g.proj, "vad.proj");
        dump_tensor("ctx", g.ctx, "vad.ctx");
        const int64_t prob_shape[1] = {static_cast<int64_t>(kept.size())};
        dump_host_f32("prob", kept.data(), prob_shape[0], prob_shape, 1, "vad.prob");
        dump_pop_stage();
    }

    ParakeetSession & s_;
    const ParakeetModel & m_;
    const float * pcm_;
    const LongformConfig & cfg_;
    int blocks_ = 0;
    std::vector<float> probs_;
};

void dump_plan(const VadScan & scan, const std::vector<LongformSegment> & segments) {
    // The list is empty when every block was too short for the head to run.
    if (!scan.probs().empty()) {
        const int64_t shape[1] = {static_cast<int64_t>(scan.probs().size())};
        dump_host_f32("vad.prob", scan.probs().data(), shape[0], shape, 1, "vad.prob");
    }
    if (segments.empty()) return;
    // One row per segment: first sample, then sample count.
    std::vector<float> rows;
    for (const LongformSegment & g : segments) {
        rows.push_back(static_cast<float>(g.first));
        rows.push_back(static_cast<float>(g.count));
    }
    const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
    dump_host_f32("longform.segments", rows.data(), static_cast<int64_t>(rows.size()), shape, 2, "longform.segments");
}

}  // namespace

// Plans the segments, runs them in order and writes the joined result to the session at the end.
// An abort or a failed pass returns its status at once, and the segments joined so far are
// discarded. `params` may be null.
sornak_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int n_samples,
                           const sornak_run_params * params) {
    dump_init();
    if (!m.frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    const LongformConfig cfg = longform_config(m.hparams);
    const int64_t t0 = now_us();
    VadScan scan(s, m, pcm, cfg);
    std::vector<LongformSegment> segments;
    // Passed by reference so that the block count and probabilities gathered during planning can
    // be read from `scan` afterwards.
    if (const sornak_status st = plan_segments(n_samples, cfg, std::ref(scan), segments); st != SORNAK_STATUS_OK)
        return st;
    const int64_t plan_us = now_us() - t0;
    if (dump_enabled()) dump_plan(scan, segments);
    log_message(kLogDebug, "parakeet long-form: %d scan blocks, %zu segments", scan.blocks(), segments.size());

    sornak_run_params copy{};
    if (params) copy = *params;
    // Each pass keeps its finest timestamps so that every level can be shifted and joined. The
    // caller's granularity is applied once, after joining.
    copy.timestamps = SORNAK_TIMESTAMPS_TOKEN;
    const double rate = cfg.sample_rate;
    Joined joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        const LongformSegment & seg = segments[i];
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Clears the previous pass's result, which has already been copied into `joined`, so that
        // it is not appended again.
        s.clear_result();
        // Each pass sizes its own scheduler to its graph; the previous one may be too small.
        free_run_graph(&s.run_sched, &s.run_ctx);
        const std::string stage = "seg." + std::to_string(i) + ".";
        dump_push_stage(stage.c_str());
        const sornak_status st = run_utterance(s, m, pcm + seg.first, static_cast<int>(seg.count), &copy, nullptr);
        dump_pop_stage();
        if (st != SORNAK_STATUS_OK) return st;
        // Converts samples to milliseconds: at 16000 Hz, a segment starting at sample 480000
        // starts at 30000 ms.
        append_segment(joined, s, static_cast<double>(seg.first) * 1000.0 / rate,
                       static_cast<double>(seg.first + seg.count) * 1000.0 / rate);
    }

    // The session still holds the last pass's own result, which the joined one replaces.
    s.clear_result();
    s.tokens = std::move(joined.tokens);
    s.words = std::move(joined.words);
    s.segments = std::move(joined.segments);
    s.text = std::move(joined.text);
    s.raw_text = std::move(joined.raw_text);
    s.frontend_us = joined.frontend_us;
    // The whole planning time, including the scan's mel computation, counts as encoding.
    s.encode_us = plan_us + joined.encode_us;
    s.decode_us = joined.decode_us;
    // With no segments the run still returns OK, but has_result is not set here.
    if (!s.segments.empty()) {
        // Null parameters or the AUTO setting fall back to the granularity in the model's
        // capabilities.
        const int32_t g =
            params && params->timestamps != SORNAK_TIMESTAMPS_AUTO ? params->timestamps : m.caps.timestamps;
        trim_to_granularity(s, g);
        s.timestamp_kind = g;
        s.has_result = 1;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
