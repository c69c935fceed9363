/*
 * Turns a matrix of CTC logits into the session's result. The greedy path gives emissions with
 * confidences, and these become token entries, a raw text, a whitespace-collapsed text and at most
 * one segment. The previous result is cleared first, so a session holds only its latest decode.
 */
#include "arch/granite5_ctc/ctc.h"

#include "core/clock.h"
#include "debug/dump.h"

namespace sornak::granite5_ctc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void ctc_greedy(const float * logits, int frames, int classes, int32_t blank, std::vector<CtcEmission> * out) {
    CtcGreedyOptions options;
    options.blank = blank;
    options.confidences = true;
    ctc_greedy_path(logits, classes, frames, options, out);
}

std::string collapse_whitespace(const std::string & raw) {
    std::string text;
    bool pending = false;
    for (const char c : raw) {
        if (is_space(c)) {
            // Whitespace is only remembered here and written when another character follows, which
            // drops trailing runs. Leading runs are dropped because the text is still empty: "  a
            // \n b " becomes "a b".
            pending = !text.empty();
            continue;
        }
        if (pending) text.push_back(' ');
        pending = false;
        text.push_back(c);
    }
    return text;
}

void assemble_result(sornak_session & s, const Tokenizer & vocab, const std::vector<CtcEmission> & emissions,
                     int64_t duration_ms) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const CtcEmission & e : emissions) {
        TokenEntry t;
        t.id = e.id;
        t.text = vocab.decode(&e.id, 1);
        t.confidence = e.confidence;
        // Points at the single segment pushed below; no words are built, hence -1 for the word.
        t.segment = 0;
        t.word = -1;
        s.tokens.push_back(std::move(t));
        ids.push_back(e.id);
    }
    // Set before the early return, so audio that yields only blanks still counts as a finished
    // run, with empty texts and no segment.
    s.has_result = 1;
    s.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    if (ids.empty()) return;
    s.raw_text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.text = collapse_whitespace(s.raw_text);
    SegmentEntry seg;
    seg.text = s.text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms > 0 ? duration_ms : 0;
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
}

void decode_logits(sornak_session & s, const Granite5CtcModel & m, const float * logits, int frames, int classes,
                   int64_t duration_ms, int batch_index) {
    if (dump_enabled()) {
        const std::string name = batch_index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(batch_index);
        const int64_t shape[2] = {frames, classes};
        dump_host_f32(name.c_str(), logits, int64_t{frames} * classes, shape, 2, "decoder.ctc_logits");
    }
    // Started after the dump, so writing the logits does not count as decode time.
    const int64_t t0 = now_us();
    std::vector<CtcEmission> emissions;
    ctc_greedy(logits, frames, classes, m.hparams.blank_id, &emissions);
    assemble_result(s, m.vocab, emissions, duration_ms);
    s.decode_us = now_us() - t0;
}

}  // namespace sornak::granite5_ctc
