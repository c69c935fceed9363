// The public getters: a model's capabilities, a session's timings and the result of its last run.
#include <vector>

#include "core/versioned_records.h"
#include "model/model.h"
#include "model/session.h"

namespace sornak {
namespace {

// A null session and one without a result look alike to the getters built on this: they answer
// with empty values, not with an error.
bool has_result(const sornak_session * session) { return session && session->has_result; }

// The member pointer selects the string, so one guard serves several getters. The result points
// into the session and goes stale when that string changes or the session is freed; the empty
// literal stays valid.
const char * text_or_empty(const sornak_session * session, std::string sornak_session::*field) {
    return has_result(session) ? (session->*field).c_str() : "";
}

// Zero stands both for no result and for a result with an empty list.
template <typename Entry>
int count_of(const sornak_session * session, std::vector<Entry> sornak_session::*list) {
    return has_result(session) ? static_cast<int>((session->*list).size()) : 0;
}

// The element at index, or null when the session has no result or the index is out of range.
template <typename Entry>
const Entry * element(const sornak_session * session, std::vector<Entry> sornak_session::*list, int index) {
    if (!has_result(session) || index < 0) return nullptr;
    const std::vector<Entry> & v = session->*list;
    // The pointer refers to the vector's own element. With three entries, index 2 yields an
    // address and index 3 yields null.
    return static_cast<size_t>(index) < v.size() ? &v[static_cast<size_t>(index)] : nullptr;
}

// Writes the record built from the element, or a zeroed one. Out null: 1; too short: 14.
template <typename Record, typename Entry, typename Fill>
sornak_status get_record(const sornak_session * session, std::vector<Entry> sornak_session::*list, int index,
                         Record * out, Fill fill) {
    if (!out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // An index out of range therefore still ends in an OK status with a zeroed record; callers
    // have to compare the index with the count to tell the cases apart.
    Record value{};
    if (const Entry * e = element(session, list, index)) fill(*e, &value);
    // The struct_size in value is still zero here, but write_record skips those eight bytes, so
    // the caller's own size survives.
    return write_record(value, out);
}

// Microseconds to milliseconds: 1500 gives 1.5. Dividing in double keeps a large count from being
// rounded to float before it is scaled.
float ms(int64_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); }

}  // namespace
}  // namespace sornak

using sornak::SegmentEntry;
using sornak::SpeakerSegmentEntry;
using sornak::TokenEntry;
using sornak::WordEntry;

extern "C" {

sornak_status sornak_model_get_capabilities(const sornak_model * model, sornak_capabilities * out) {
    if (!model || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // write_record makes the same test, but doing it here puts it ahead of the role: a short
    // record gets 14 even from a model without SORNAK_ROLE_ASR.
    if (out->struct_size < sornak::kRecordMinSize<sornak_capabilities>) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    if (!(model->roles & SORNAK_ROLE_ASR)) return SORNAK_STATUS_ROLE_NOT_SERVED;
    // The language lists are copied as pointers, so the caller's record refers to the same arrays
    // as model->caps.
    return sornak::write_record(model->caps, out);
}

// Does not ask for has_result, so the times can be read after a failed run as well.
sornak_status sornak_get_timings(const sornak_session * session, sornak_timings * out) {
    if (!session || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_timings t{};
    // The load time belongs to the model, so sessions sharing a model report the same figure; a
    // session without one reports zero.
    t.load_ms = session->model ? sornak::ms(session->model->load_us) : 0.0f;
    t.frontend_ms = sornak::ms(session->frontend_us);
    t.encode_ms = sornak::ms(session->encode_us);
    t.decode_ms = sornak::ms(session->decode_us);
    return sornak::write_record(t, out);
}

const char * sornak_full_text(const sornak_session * session) {
    return sornak::text_or_empty(session, &sornak_session::text);
}

const char * sornak_raw_text(const sornak_session * session) {
    return sornak::text_or_empty(session, &sornak_session::raw_text);
}

const char * sornak_detected_language(const sornak_session * session) {
    return sornak::text_or_empty(session, &sornak_session::language);
}

// Zero also covers a session that has no result.
int sornak_returned_timestamp_kind(const sornak_session * session) {
    return sornak::has_result(session) ? session->timestamp_kind : 0;
}

// The counts bound the matching getters: valid indices run from 0 to the count minus one.
int sornak_n_segments(const sornak_session * session) { return sornak::count_of(session, &sornak_session::segments); }
int sornak_n_words(const sornak_session * session) { return sornak::count_of(session, &sornak_session::words); }
int sornak_n_tokens(const sornak_session * session) { return sornak::count_of(session, &sornak_session::tokens); }
int sornak_n_speaker_segments(const sornak_session * session) {
    return sornak::count_of(session, &sornak_session::speaker_segments);
}

sornak_status sornak_get_segment(const sornak_session * session, int index, sornak_segment * out) {
    return sornak::get_record(session, &sornak_session::segments, index, out,
                              [](const SegmentEntry & e, sornak_segment * r) {
                                  r->t0_ms = e.t0_ms;
                                  r->t1_ms = e.t1_ms;
                                  r->first_word = e.first_word;
                                  r->n_words = e.n_words;
                                  r->first_token = e.first_token;
                                  r->n_tokens = e.n_tokens;
                                  // Points into the session's entry, not at a copy, so the caller
                                  // has to copy the text if it must outlast this result.
                                  r->text = e.text.c_str();
                                  // Sits at offset 48, so a caller whose struct_size is 48 does
                                  // not receive it.
                                  r->speaker = e.speaker;
                              });
}

sornak_status sornak_get_word(const sornak_session * session, int index, sornak_word * out) {
    return sornak::get_record(session, &sornak_session::words, index, out, [](const WordEntry & e, sornak_word * r) {
        // The reserved field is not filled, so the caller reads zero there.
        r->t0_ms = e.t0_ms;
        r->t1_ms = e.t1_ms;
        r->segment = e.segment;
        r->first_token = e.first_token;
        r->n_tokens = e.n_tokens;
        r->text = e.text.c_str();
    });
}

sornak_status sornak_get_token(const sornak_session * session, int index, sornak_token * out) {
    return sornak::get_record(session, &sornak_session::tokens, index, out, [](const TokenEntry & e, sornak_token * r) {
        r->id = e.id;
        r->confidence = e.confidence;
        r->t0_ms = e.t0_ms;
        r->t1_ms = e.t1_ms;
        r->segment = e.segment;
        r->word = e.word;
        // Borrowed from the session in the same way as a segment's text.
        r->text = e.text.c_str();
    });
}

sornak_status sornak_get_speaker_segment(const sornak_session * session, int index, sornak_speaker_segment * out) {
    // The minimum size of this record is its full size, so a successful call delivers the score
    // too.
    return sornak::get_record(session, &sornak_session::speaker_segments, index, out,
                              [](const SpeakerSegmentEntry & e, sornak_speaker_segment * r) {
                                  r->t0_ms = e.t0_ms;
                                  r->t1_ms = e.t1_ms;
                                  r->speaker = e.speaker;
                                  r->score = e.score;
                              });
}

}  // extern "C"
