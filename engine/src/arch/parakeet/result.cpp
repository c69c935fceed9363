/*
 * Builds a run's result from decoded tokens. assemble_tokens first fills token entries with times
 * taken from encoder frame numbers, then groups them into words, then lays one segment over
 * everything. Word and segment times are read from the token entries, so the levels that the
 * granularity leaves out are dropped last. trim_to_granularity does that dropping on a result that
 * is already built. The texts are decoded from whole id lists, one without the hidden tokens and
 * one with them.
 */
#include "arch/parakeet/result.h"

#include <cmath>
#include <string_view>

namespace sornak::parakeet {

namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581, the sentencepiece space

bool lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_letter(char c) { return lower_ascii(c) || (c >= 'A' && c <= 'Z'); }

bool is_locale_tag(std::string_view p) {
    // Seven is the shortest tag: <en-US> has two brackets, two letters, the dash and two more
    // letters. The size test also keeps front() and back() off an empty piece.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const std::string_view body = p.substr(1, p.size() - 2);
    const size_t dash = body.find('-');
    // find() stops at the first dash, so a second one falls into the region and fails the letter
    // test: <en-US-x> gives region US-x.
    if (dash == std::string_view::npos || dash < 2 || dash > 3) return false;
    const std::string_view region = body.substr(dash + 1);
    if (region.size() < 2 || region.size() > 4) return false;
    for (size_t i = 0; i < dash; ++i)
        if (!lower_ascii(body[i])) return false;
    for (char c : region)
        if (!ascii_letter(c)) return false;
    return true;
}

// Each time is rounded from the full product, not summed frame by frame, so rounding errors do not
// add up along a recording.
int64_t frame_time(double frame_ms, int64_t frame) { return std::llround(frame_ms * static_cast<double>(frame)); }

std::string decode_ids(const Tokenizer & tok, const std::vector<int32_t> & ids) {
    return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

}  // namespace

bool is_hidden_token(const Tokenizer & tok, int32_t id) { return tok.is_special(id) || is_locale_tag(tok.piece(id)); }

void normalize_spaces(std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
    const size_t first = out.find_first_not_of(' ');
    // Empty input and input of spaces alone both end here, which keeps npos out of the substr
    // below.
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // For "  a  b " the loop leaves " a b "; first is 1, the last non-space is 3, so 3 characters
    // remain: "a b".
    text = out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// With subsampling 8, hop 160 and 16000 Hz this gives 8 * 1000 * 160 / 16000 = 80 ms. The
// arithmetic is in double, so a fractional frame length survives; sample_rate must not be zero.
double encoder_frame_ms(int subsampling_factor, int hop_length, int sample_rate) {
    return static_cast<double>(subsampling_factor) * 1000.0 * static_cast<double>(hop_length) /
           static_cast<double>(sample_rate);
}

void assemble_tokens(sornak_session & s, const Tokenizer & tok, const std::vector<DecodedToken> & tokens,
                     double frame_ms, int32_t model_timestamps, const sornak_run_params * params) {
    const bool keep_special = params && params->keep_special_tokens;
    std::vector<int32_t> kept_ids, all_ids;
    for (const DecodedToken & d : tokens) {
        // Collected before the hidden-token test, so raw_text still shows what the token list
        // leaves out.
        all_ids.push_back(d.id);
        if (!keep_special && is_hidden_token(tok, d.id)) continue;
        TokenEntry t;
        t.id = d.id;
        t.text = tok.decode(&d.id, 1);
        t.confidence = d.confidence;
        t.t0_ms = frame_time(frame_ms, d.frame);
        t.t1_ms = frame_time(frame_ms, int64_t{d.frame} + d.duration);
        s.tokens.push_back(std::move(t));
        kept_ids.push_back(d.id);
    }
    // Besides avoiding front() and back() on an empty list, this leaves raw_text unwritten when
    // every token was hidden.
    if (s.tokens.empty()) return;

    // Words: a piece that starts with the word marker opens a new word.
    std::vector<int32_t> word_ids;
    // Completes the newest word, with `last` as its inclusive final token. It has to run before
    // the next word is pushed, because it works on words.back() and on the ids gathered so far.
    const auto close_word = [&](int32_t last) {
        WordEntry & w = s.words.back();
        w.t1_ms = s.tokens[static_cast<size_t>(last)].t1_ms;
        w.n_tokens = last - w.first_token + 1;
        w.text = decode_ids(tok, word_ids);
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        word_ids.clear();
    };
    const int32_t n = static_cast<int32_t>(s.tokens.size());
    for (int32_t i = 0; i < n; ++i) {
        TokenEntry & t = s.tokens[static_cast<size_t>(i)];
        // Token 0 opens a word even without the marker, so words.back() exists for close_word. If
        // tokens 0 and 2 of three open words, the first closes with last = 1 and gets 1 - 0 + 1 =
        // 2 tokens.
        if (i == 0 || tok.piece(t.id).starts_with(kWordMarker)) {
            if (i > 0) close_word(i - 1);
            WordEntry w;
            w.t0_ms = t.t0_ms;
            w.first_token = i;
            s.words.push_back(std::move(w));
        }
        t.segment = 0;
        t.word = static_cast<int32_t>(s.words.size()) - 1;
        word_ids.push_back(t.id);
    }
    close_word(n - 1);

    s.text = decode_ids(tok, kept_ids);
    normalize_spaces(s.text);
    s.raw_text = decode_ids(tok, all_ids);

    SegmentEntry seg;
    seg.text = s.text;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.first_token = 0;
    seg.n_tokens = n;
    seg.speaker = 0;

    int32_t g = params ? params->timestamps : SORNAK_TIMESTAMPS_AUTO;
    if (g == SORNAK_TIMESTAMPS_AUTO) g = model_timestamps;
    // The segment copied its times and counts above, so clearing the lists here costs it nothing
    // but the indices, which are zeroed because they would point into empty lists.
    if (g != SORNAK_TIMESTAMPS_TOKEN) {
        s.tokens.clear();
        seg.first_token = seg.n_tokens = 0;
        if (g == SORNAK_TIMESTAMPS_WORD) {
            for (WordEntry & w : s.words) w.first_token = w.n_tokens = 0;
        } else {
            s.words.clear();
            seg.first_word = seg.n_words = 0;
            if (g == SORNAK_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
        }
    }
    s.segments.push_back(std::move(seg));
    // Records the granularity after AUTO was replaced by the model's.
    s.timestamp_kind = g;
    s.has_result = 1;
}

void append_text(std::string & to, const std::string & part) {
    if (part.empty()) return;
    if (!to.empty()) to += ' ';
    to += part;
}

// Walks all segments, since the result may hold more than one. Any other `g` leaves the result as
// it is, and timestamp_kind is not updated here.
void trim_to_granularity(sornak_session & s, int32_t g) {
    if (g == SORNAK_TIMESTAMPS_NONE || g == SORNAK_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        for (SegmentEntry & e : s.segments) {
            e.first_word = e.n_words = e.first_token = e.n_tokens = 0;
            if (g == SORNAK_TIMESTAMPS_NONE) e.t0_ms = e.t1_ms = 0;
        }
    } else if (g == SORNAK_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (WordEntry & w : s.words) w.first_token = w.n_tokens = 0;
        for (SegmentEntry & e : s.segments) e.first_token = e.n_tokens = 0;
    }
}

}  // namespace sornak::parakeet
