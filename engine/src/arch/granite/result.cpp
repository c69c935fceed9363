/*
 * Turns the text of a decode into the fields of a result. The word-timestamp parse is tried first,
 * then the speaker-turn parse, and one segment over the audio is the fallback; the session and
 * utterance entry points only bind the shared template to their result type. Both parsers walk the
 * text byte by byte, try a tag matcher at each position and keep what is not a complete tag as
 * ordinary text. The word parser appends to the lists it is given, while the turn parser clears
 * its outputs once it knows that a tag was found.
 */
#include "arch/granite/result.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "arch/granite/prompt.h"

namespace sornak::granite {
namespace {

constexpr int64_t kWrapMs = 10000;
constexpr int64_t kValueCap = 1000000000000000;  // centiseconds; keeps the times far from overflow

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// A timestamp tag at `at`: its value, and where the text goes on after it.
bool timestamp_tag(std::string_view s, size_t at, int64_t * value, size_t * next) {
    if (s.substr(at, 3) != "[T:") return false;
    size_t j = at + 3;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || !is_digit(s[j])) return false;
    int64_t v = 0;
    // Clamping at each digit lets a tag of any length be read: a step computes at most 10^16 + 9,
    // and the later factor of 10 to milliseconds also stays within 64 bits.
    for (; j < s.size() && is_digit(s[j]); ++j) v = std::min(v * 10 + (s[j] - '0'), kValueCap);
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    *value = v;
    *next = j + 1;
    return true;
}

// A speaker tag at `at`: its speaker, and where the turn's text starts.
bool speaker_tag(std::string_view s, size_t at, int32_t * speaker, size_t * next) {
    constexpr std::string_view open = "[Speaker ";
    if (s.substr(at, open.size()) != open) return false;
    size_t j = at + open.size();
    if (j >= s.size() || !is_digit(s[j])) return false;
    int32_t n = 0;
    for (; j < s.size() && is_digit(s[j]); ++j) {
        const int d = s[j] - '0';
        // Stops before the number would pass INT_MAX: 2147483647 is accepted, but on the last
        // digit of 2147483648 the loop breaks. j then still points at a digit, so the "]" test
        // below fails and the tag stays in the text.
        if (n > (INT_MAX - d) / 10) break;
        n = n * 10 + d;
    }
    // Speaker 0 is refused because parse_speaker_turns uses 0 for text without a speaker.
    if (j >= s.size() || s[j] != ']' || n <= 0) return false;
    ++j;
    if (j < s.size() && s[j] == ':') ++j;
    if (j < s.size() && s[j] == ' ') ++j;
    *speaker = n;
    *next = j;
    return true;
}

template <class Result>
void assemble(const GraniteModel & m, const sornak_run_params * p, const std::string & text, int64_t audio_ms,
              Result & r) {
    r.raw_text = text;
    r.has_result = 1;
    r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    if (word_timestamps_on(m, p)) {
        parse_word_timestamps(&r.text, text, audio_ms, &r.words, &r.segments);
        // The list stays empty when the text is blank or has only "_" between its tags. Control
        // then falls through, and the code below fills r.text again.
        if (!r.words.empty()) {
            r.timestamp_kind = SORNAK_TIMESTAMPS_WORD;
            return;
        }
    }
    if (speaker_attribution_on(m, p) && parse_speaker_turns(text, &r.segments, &r.speaker_segments, &r.text)) return;
    r.text = text;
    r.segments.clear();
    SegmentEntry whole;
    whole.text = text;
    whole.t1_ms = audio_ms;
    r.segments.push_back(std::move(whole));
}

}  // namespace

bool parse_word_timestamps(std::string * out_text, const std::string & text, int64_t audio_ms,
                           std::vector<WordEntry> * words, std::vector<SegmentEntry> * segments) {
    std::string pending;
    int64_t previous_value = 0, previous_time = 0, wraps = 0;
    bool tagged = false;
    const auto add_word = [&](int64_t t0, int64_t t1) {
        std::string w = trimmed(pending);
        pending.clear();
        // A "_" or blank entry makes no word, yet the caller still moves previous_time on, which
        // leaves a gap: "a [T:50] _ [T:90] b [T:120]" gives a 0–500 ms and b 900–1200 ms.
        if (w.empty() || w == "_") return;
        WordEntry e;
        e.text = std::move(w);
        e.t0_ms = t0;
        e.t1_ms = t1;
        words->push_back(std::move(e));
    };
    for (size_t i = 0; i < text.size();) {
        int64_t value = 0;
        size_t next = 0;
        if (!timestamp_tag(text, i, &value, &next)) {
            pending += text[i++];
            continue;
        }
        if (tagged && value < previous_value) ++wraps;
        // Centiseconds to milliseconds plus the wraps so far: tag 990 followed by tag 20 gives
        // 9900 ms, then 200 + 10000 = 10200 ms. An equal value does not count as a wrap.
        const int64_t time = value * 10 + wraps * kWrapMs;
        add_word(previous_time, time);
        previous_value = value;
        previous_time = time;
        tagged = true;
        i = next;
    }
    add_word(previous_time, std::max(audio_ms, previous_time));

    out_text->clear();
    for (const WordEntry & w : *words) {
        if (!out_text->empty()) *out_text += ' ';
        *out_text += w.text;
    }
    if (!words->empty()) {
        SegmentEntry s;
        s.text = *out_text;
        s.t0_ms = words->front().t0_ms;
        s.t1_ms = words->back().t1_ms;
        s.n_words = static_cast<int32_t>(words->size());
        segments->push_back(std::move(s));
    }
    return tagged;
}

bool parse_speaker_turns(const std::string & text, std::vector<SegmentEntry> * segments,
                         std::vector<SpeakerSegmentEntry> * speaker_segments, std::string * out_text) {
    struct Turn {
        int32_t speaker = 0;
        std::string text;
    };
    // The first entry, with speaker 0, collects text that comes before any tag, so a size of 1
    // after the loop means no tag matched.
    std::vector<Turn> turns(1);
    for (size_t i = 0; i < text.size();) {
        int32_t speaker = 0;
        size_t next = 0;
        if (speaker_tag(text, i, &speaker, &next)) {
            turns.push_back({speaker, ""});
            i = next;
        } else {
            turns.back().text += text[i++];
        }
    }
    if (turns.size() == 1) return false;
    segments->clear();
    speaker_segments->clear();
    out_text->clear();
    for (const Turn & t : turns) {
        std::string body = trimmed(t.text);
        // Only an empty untagged lead-in is dropped; an attributed turn without text keeps its
        // segment and speaker segment.
        if (t.speaker == 0 && body.empty()) continue;
        if (!body.empty()) {
            if (!out_text->empty()) *out_text += ' ';
            *out_text += body;
        }
        SegmentEntry s;
        s.text = std::move(body);
        s.speaker = t.speaker;
        segments->push_back(std::move(s));
        if (t.speaker > 0) speaker_segments->push_back({0, 0, t.speaker, NAN});
    }
    return true;
}

void assemble_session_result(const GraniteModel & m, const sornak_run_params * p, const std::string & text,
                             int64_t audio_ms, sornak_session * s) {
    assemble(m, p, text, audio_ms, *s);
}

void assemble_utterance_result(const GraniteModel & m, const sornak_run_params * p, const std::string & text,
                               int64_t audio_ms, UtteranceResult * r) {
    assemble(m, p, text, audio_ms, *r);
}

}  // namespace sornak::granite
