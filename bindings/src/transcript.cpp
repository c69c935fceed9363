/*
 * Copies a session's last result out of the engine into an owned Transcript. read() takes the four
 * counts, then the texts, then the record lists, and the timings last. The lists share one loop,
 * read_list, and differ only in the engine's init and getter functions and in the lambda that
 * turns an engine record into an owned one.
 */
#include "sornak_bind/transcript.h"

#include "sornak_bind/strings.h"

namespace sornak_bind {
namespace {

// Reads `count` records through the engine's getter; the getters' statuses are not examined, so a
// record the engine refused to fill keeps its initialised zeros.
template <class Record, class Out, class Init, class Get, class Copy>
std::vector<Out> read_list(sornak_session * session, int32_t count, Init init, Get get, Copy copy) {
    std::vector<Out> out;
    // A negative count also gives an empty list; cast to size_t it would make reserve fail.
    if (count <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // A fresh record for each index, so one the engine refuses cannot show the values of the
        // record before it.
        Record r;
        init(&r);
        (void)get(session, i, &r);
        out.push_back(copy(r));
    }
    return out;
}

}  // namespace

sornak_timestamps timestamps_kind(int32_t value) {
    // The test relies on NONE being the lowest and TOKEN the highest value of the enumeration.
    return value >= SORNAK_TIMESTAMPS_NONE && value <= SORNAK_TIMESTAMPS_TOKEN ? static_cast<sornak_timestamps>(value)
                                                                               : SORNAK_TIMESTAMPS_NONE;
}

Transcript Transcript::read(sornak_session * session) {
    // The engine's texts stay valid only until the session's next run or its release: each is
    // copied at once.
    const int32_t n_segments = sornak_n_segments(session);
    const int32_t n_words = sornak_n_words(session);
    const int32_t n_tokens = sornak_n_tokens(session);
    const int32_t n_speaker_segments = sornak_n_speaker_segments(session);

    Transcript t;
    t.text = string_from_c(sornak_full_text(session));
    t.raw_text = string_from_c(sornak_raw_text(session));
    // string_from_c turns null into "", so a null and an empty language both leave the field
    // absent.
    if (std::string language = string_from_c(sornak_detected_language(session)); !language.empty())
        t.language = std::move(language);
    t.timestamps = timestamps_kind(sornak_returned_timestamp_kind(session));

    t.segments = read_list<sornak_segment, Segment>(
        session, n_segments, sornak_segment_init, sornak_get_segment, [](const sornak_segment & r) {
            // The values are matched to the fields of Segment by position. Neighbours share types,
            // so a swapped pair would still compile; the same goes for the other records below.
            return Segment{string_from_c(r.text), r.t0_ms,    r.t1_ms,  r.first_word, r.n_words,
                           r.first_token,         r.n_tokens, r.speaker};
        });
    t.speaker_segments = read_list<sornak_speaker_segment, SpeakerSegment>(
        session, n_speaker_segments, sornak_speaker_segment_init, sornak_get_speaker_segment,
        [](const sornak_speaker_segment & r) {
            return SpeakerSegment{r.t0_ms, r.t1_ms, r.speaker, r.score};
        });
    t.words =
        read_list<sornak_word, Word>(session, n_words, sornak_word_init, sornak_get_word, [](const sornak_word & r) {
            return Word{string_from_c(r.text), r.t0_ms, r.t1_ms, r.segment, r.first_token, r.n_tokens};
        });
    t.tokens = read_list<sornak_token, Token>(
        session, n_tokens, sornak_token_init, sornak_get_token, [](const sornak_token & r) {
            // Each piece is converted on its own, so a character split across two tokens shows
            // replacement characters in both: E6 97 and then A5 become one U+FFFD each, while a
            // text holding the three bytes together keeps the character.
            return Token{string_from_c(r.text), r.id, r.confidence, r.t0_ms, r.t1_ms, r.segment, r.word};
        });

    sornak_timings timings;
    sornak_timings_init(&timings);
    (void)sornak_get_timings(session, &timings);
    t.timings = Timings{timings.load_ms, timings.frontend_ms, timings.encode_ms, timings.decode_ms};
    return t;
}

}  // namespace sornak_bind
