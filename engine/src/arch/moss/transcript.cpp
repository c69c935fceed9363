/*
 * Scans decoded text once from left to right, splitting it into speaker turns, and then turns
 * those into the caller's segments, speaker segments and joined text. Scanning leaves a time it
 * did not find as -1, and a second step fills such gaps from neighbouring turns and the audio
 * length, so it must run before any segment is built. Output options are applied last, on finished
 * lists. Text without a single speaker tag skips all of this and becomes one segment.
 */
#include "arch/moss/transcript.h"

#include <cmath>
#include <limits>
#include <utility>

namespace sornak::moss {
namespace {

// Parsed markers are never negative, so every check for a missing time can be a plain "< 0".
constexpr int64_t kUnknown = -1;
// Above this a further digit could carry the integer part past 2^63.
constexpr int64_t kMaxBeforeDigit = 922337203685477579;
// One below the maximum, so that the millisecond added by rounding up still fits.
constexpr int64_t kMaxMarkerMs = std::numeric_limits<int64_t>::max() - 1;  // 2^63 − 2

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct SpeakerTurn {
    int64_t start_ms = kUnknown;
    int64_t end_ms = kUnknown;
    int32_t speaker = 0;
    std::string text;
};

// Text goes to `outside` only until the first turn opens: after that a turn is closed only when
// another opens at once or the input ends.
struct ParserState {
    SpeakerTurn open;
    bool is_open = false;
    std::string outside;  // everything not inside a turn: the text before the first tag
    std::vector<SpeakerTurn> turns;

    std::string & current() { return is_open ? open.text : outside; }
};

void close_turn(ParserState & s, int64_t end_ms) {
    s.open.end_ms = end_ms;
    s.turns.push_back(std::move(s.open));
    // The moved-from turn is reset so that no old text or times reach the next one.
    s.open = SpeakerTurn{};
    s.is_open = false;
}

// Overwrites whatever is open without storing it, so callers close an open turn first.
void open_turn(ParserState & s, int64_t start_ms, int32_t speaker) {
    s.open = SpeakerTurn{};
    s.open.start_ms = start_ms;
    s.open.speaker = speaker;
    s.is_open = true;
}

// Example: "[0][S1]hi[1.5][1.6][S2]yo[2.5]" gives speaker 1 from 0 to 1500 ms with "hi" and
// speaker 2 from 1600 to 2500 ms with "yo". A bracket that forms neither a marker nor a tag is
// kept as ordinary text.
std::vector<SpeakerTurn> scan(std::string_view t, std::string * outside) {
    ParserState s;
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '[') {
            s.current() += t[i++];
            continue;
        }
        int64_t m1 = 0, m2 = 0;
        size_t e1 = 0, e2 = 0, e3 = 0;
        int32_t speaker = 0;
        if (parse_time_marker(t, i, &m1, &e1)) {
            if (parse_speaker_tag(t, e1, &speaker, &e3)) {
                // A single marker before a tag is shared: it ends the old turn and starts the new
                // one.
                if (s.is_open) close_turn(s, m1);
                open_turn(s, m1, speaker);
                i = e3;
            } else if (parse_time_marker(t, e1, &m2, &e2) && parse_speaker_tag(t, e2, &speaker, &e3)) {
                // The first marker ends the turn before, the second starts the next; with no turn
                // open the first is text, and the pair is met again at e1.
                if (s.is_open) {
                    close_turn(s, m1);
                    open_turn(s, m2, speaker);
                    i = e3;
                } else {
                    s.outside.append(t.substr(i, e1 - i));
                    i = e1;
                }
            } else if (e1 == t.size() && s.is_open) {
                // A marker that closes the text can only be the last turn's end.
                close_turn(s, m1);
                i = e1;
            } else {
                // A marker with no tag after it is something spoken or written, such as "[2024]",
                // and stays in the text as it stands.
                s.current().append(t.substr(i, e1 - i));
                i = e1;
            }
        } else if (parse_speaker_tag(t, i, &speaker, &e3)) {
            // A tag without a marker tells neither when the old turn ended nor when this one
            // starts; fill_times settles both.
            if (s.is_open) close_turn(s, kUnknown);
            open_turn(s, kUnknown, speaker);
            i = e3;
        } else {
            s.current() += t[i++];
        }
    }
    if (s.is_open) close_turn(s, kUnknown);
    *outside = std::move(s.outside);
    // The explicit move is needed: a member of a local object would otherwise be copied on return.
    return std::move(s.turns);
}

// Needs at least one turn. Starts are filled front to back, so the previous start is already
// known, and ends afterwards, since they read the next turn's start. Example: "[S1]a[S2]b" over
// 4000 ms gives 0 to 0 for the first turn and 0 to 4000 for the second.
void fill_times(std::vector<SpeakerTurn> & turns, int64_t duration_ms) {
    if (turns.front().start_ms < 0) turns.front().start_ms = 0;
    for (size_t k = 1; k < turns.size(); ++k) {
        SpeakerTurn & t = turns[k];
        if (t.start_ms >= 0) continue;
        const SpeakerTurn & prev = turns[k - 1];
        t.start_ms = std::max<int64_t>(prev.end_ms >= 0 ? prev.end_ms : prev.start_ms, 0);
    }
    for (size_t k = turns.size(); k-- > 0;) {
        SpeakerTurn & t = turns[k];
        if (t.end_ms < 0) t.end_ms = k + 1 < turns.size() ? turns[k + 1].start_ms : duration_ms;
        // Markers may run backwards or lie past the audio; the end is raised so that no turn has a
        // negative length.
        if (t.end_ms < t.start_ms) t.end_ms = t.start_ms;
    }
}

SegmentEntry segment(std::string text, int64_t t0, int64_t t1, int32_t speaker) {
    SegmentEntry s;
    s.text = std::move(text);
    s.t0_ms = t0;
    s.t1_ms = t1;
    s.speaker = speaker;
    return s;
}

}  // namespace

// Writes the outputs only on success. Example: "[12.3456]" reads whole 12 and millis 345, the
// fourth digit 6 rounds up, and the result is 12346.
bool parse_time_marker(std::string_view t, size_t pos, int64_t * ms, size_t * end) {
    const size_t n = t.size();
    if (pos + 1 >= n || t[pos] != '[' || !is_digit(t[pos + 1])) return false;
    size_t i = pos + 1;
    int64_t whole = 0;
    for (bool first = true; i < n && is_digit(t[i]); ++i, first = false) {
        if (!first && whole > kMaxBeforeDigit) return false;
        whole = whole * 10 + (t[i] - '0');
    }
    if (i == n) return false;
    int64_t millis = 0;
    bool round_up = false;
    if (t[i] == '.') {
        if (++i == n || !is_digit(t[i])) return false;
        int digits = 0;
        for (; i < n && is_digit(t[i]); ++i, ++digits) {
            if (digits < 3) millis = millis * 10 + (t[i] - '0');
            if (digits == 3) round_up = t[i] >= '5';
        }
        if (i == n) return false;
        // Missing digits count as zeros: ".5" is 500 ms, ".05" 50.
        for (; digits < 3; ++digits) millis *= 10;
    }
    if (t[i] != ']') return false;
    // Checked by division before multiplying, because whole * 1000 could itself overflow.
    if (whole > (kMaxMarkerMs - millis) / 1000) return false;
    *ms = whole * 1000 + millis + (round_up ? 1 : 0);
    *end = i + 1;
    return true;
}

bool parse_speaker_tag(std::string_view t, size_t pos, int32_t * speaker, size_t * end) {
    const size_t n = t.size();
    if (pos + 1 >= n || t[pos] != '[' || t[pos + 1] != 'S') return false;
    size_t i = pos + 2;
    int64_t value = 0;
    for (; i < n && is_digit(t[i]); ++i) {
        value = value * 10 + (t[i] - '0');
        // Tested after each digit, so the value stays far from overflowing 64 bits however many
        // digits follow.
        if (value >= (int64_t{1} << 31)) return false;
    }
    // The value test rejects "[S0]" and also "[S]", which has no digits; 0 stays free to mean no
    // speaker.
    if (i == n || t[i] != ']' || value < 1) return false;
    *speaker = static_cast<int32_t>(value);
    *end = i + 1;
    return true;
}

std::string trim_space(std::string_view t) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t a = 0, b = t.size();
    while (a < b && space(t[a])) ++a;
    while (b > a && space(t[b - 1])) --b;
    return std::string(t.substr(a, b - a));
}

bool parse_transcript(std::string_view decoded, int64_t duration_ms, std::vector<SegmentEntry> * segments,
                      std::vector<SpeakerSegmentEntry> * speakers, std::string * text) {
    std::string outside;
    std::vector<SpeakerTurn> turns = scan(decoded, &outside);
    // Returns before anything is cleared, which is what leaves the outputs untouched.
    if (turns.empty()) return false;
    fill_times(turns, duration_ms);
    segments->clear();
    speakers->clear();
    text->clear();
    std::string lead = trim_space(outside);
    if (!lead.empty()) {
        *text = lead;
        // Text before the first tag belongs to nobody, so it gets speaker 0 and runs up to the
        // first turn.
        segments->push_back(segment(std::move(lead), 0, turns.front().start_ms, 0));
    }
    for (SpeakerTurn & turn : turns) {
        std::string words = trim_space(turn.text);
        if (!words.empty()) {
            if (!text->empty()) *text += ' ';
            *text += words;
        }
        // A turn without words still gets its segment, though it adds nothing to the text, not
        // even a space.
        segments->push_back(segment(std::move(words), turn.start_ms, turn.end_ms, turn.speaker));
        SpeakerSegmentEntry s;
        s.t0_ms = turn.start_ms;
        s.t1_ms = turn.end_ms;
        s.speaker = turn.speaker;
        s.score = std::nanf("");
        speakers->push_back(s);
    }
    return true;
}

void apply_output_options(const sornak_run_params * params, std::vector<SegmentEntry> * segments,
                          std::vector<SpeakerSegmentEntry> * speakers) {
    // Null parameters count as diarization off and no timestamps.
    const bool diarize = params && params->diarize == SORNAK_TOGGLE_ON;
    const bool times = params && params->timestamps != SORNAK_TIMESTAMPS_NONE;
    if (!diarize) {
        speakers->clear();
        for (SegmentEntry & s : *segments) s.speaker = 0;
    }
    if (times) return;
    for (SegmentEntry & s : *segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerSegmentEntry & s : *speakers) s.t0_ms = s.t1_ms = 0;
}

sornak_timestamps returned_timestamp_kind(const sornak_run_params * params) {
    return params && params->timestamps != SORNAK_TIMESTAMPS_NONE ? SORNAK_TIMESTAMPS_SEGMENT
                                                                   : SORNAK_TIMESTAMPS_NONE;
}

void assemble_transcript(const sornak_run_params * params, const std::string & decoded, int64_t duration_ms,
                         TranscriptFields out) {
    // Stored before parsing, so the markup survives here whichever path follows.
    out.raw_text = decoded;
    if (parse_transcript(decoded, duration_ms, &out.segments, &out.speakers, &out.text)) {
        apply_output_options(params, &out.segments, &out.speakers);
        out.timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    out.text = decoded;
    out.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    out.segments.push_back(segment(decoded, 0, duration_ms, 0));
}

}  // namespace sornak::moss
