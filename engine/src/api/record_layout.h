/* The public records' byte layout, asserted at compile time from C (record_layout.c) and C++
 * (records.cpp): callers of either language and the engine must agree on every offset. */
#ifndef SORNAK_RECORD_LAYOUT_H
#define SORNAK_RECORD_LAYOUT_H

#include <stddef.h>

#include "sornak.h"

#ifdef __cplusplus
/* The condition's own text becomes the message, so a failed build names the record, the field and
   the expected offset. */
#define SORNAK_LAYOUT_ASSERT(cond) static_assert(cond, #cond)
#else
/* C11 spells the keyword differently; with this switch one list of checks compiles in both
   languages. */
#define SORNAK_LAYOUT_ASSERT(cond) _Static_assert(cond, #cond)
#endif
/* The arguments are already substituted when the condition is turned into text, so a failure
   reads, for example, offsetof(sornak_run_params, task) == (8). */
#define SORNAK_AT(type, field, offset) SORNAK_LAYOUT_ASSERT(offsetof(type, field) == (offset))

/* Statuses are returned by value across the library boundary, so caller and engine must agree on
   the width. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_status) == 4);
/* C++ leaves the size of bool to the implementation. A wider one would shift the neighbouring
   flags at 28 to 31 in sornak_capabilities. */
SORNAK_LAYOUT_ASSERT(sizeof(bool) == 1);

/* read_record accepts a struct_size of 24 for this record, which ends just before disable_mmap;
   that field then keeps the value the copy already held. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_model_load_params) == 32);
/* write_record skips the first eight bytes to leave the caller's struct_size alone, so the size
   has to come first in a record. */
SORNAK_AT(sornak_model_load_params, struct_size, 0);
SORNAK_AT(sornak_model_load_params, backend_request, 8);
SORNAK_AT(sornak_model_load_params, device, 16);
SORNAK_AT(sornak_model_load_params, disable_mmap, 24);

/* The minimum size is 16, so a record may end after kv_type and leave out n_ctx. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_session_params) == 24);
SORNAK_AT(sornak_session_params, n_threads, 8);
SORNAK_AT(sornak_session_params, kv_type, 12);
SORNAK_AT(sornak_session_params, n_ctx, 16);

/* The minimum size is 68: it reaches into arch_int_option at 64 and stops before vocabulary at 72.
   A caller with so short a record gets the defaults for vocabulary, n_vocabulary, prompt and
   transcript_prefix. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_run_params) == 104);
SORNAK_AT(sornak_run_params, task, 8);
SORNAK_AT(sornak_run_params, timestamps, 12);
SORNAK_AT(sornak_run_params, pnc, 16);
SORNAK_AT(sornak_run_params, itn, 20);
SORNAK_AT(sornak_run_params, diarize, 24);
/* With language at 32 and target_language at 40, a pointer has to take eight bytes, so a build
   with four-byte pointers stops here. */
SORNAK_AT(sornak_run_params, language, 32);
SORNAK_AT(sornak_run_params, target_language, 40);
SORNAK_AT(sornak_run_params, keep_special_tokens, 48);
SORNAK_AT(sornak_run_params, ext, 56);
SORNAK_AT(sornak_run_params, arch_int_option, 64);
SORNAK_AT(sornak_run_params, vocabulary, 72);
SORNAK_AT(sornak_run_params, n_vocabulary, 80);
SORNAK_AT(sornak_run_params, prompt, 88);
SORNAK_AT(sornak_run_params, transcript_prefix, 96);

/* The minimum size is 31, one byte past streaming at 30. For such a caller write_record copies
   bytes 8 to 30 and leaves realtime and all that follows untouched. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_capabilities) == 56);
SORNAK_AT(sornak_capabilities, sample_rate, 8);
SORNAK_AT(sornak_capabilities, n_languages, 12);
SORNAK_AT(sornak_capabilities, languages, 16);
SORNAK_AT(sornak_capabilities, timestamps, 24);
SORNAK_AT(sornak_capabilities, lang_detect, 28);
SORNAK_AT(sornak_capabilities, translate, 29);
SORNAK_AT(sornak_capabilities, streaming, 30);
SORNAK_AT(sornak_capabilities, realtime, 31);
SORNAK_AT(sornak_capabilities, max_audio_ms, 32);
SORNAK_AT(sornak_capabilities, n_target_languages, 40);
SORNAK_AT(sornak_capabilities, target_languages, 48);

/* The minimum size is 48, which ends right before speaker, so a shorter caller gets the segment
   without it. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_segment) == 56);
SORNAK_AT(sornak_segment, t0_ms, 8);
SORNAK_AT(sornak_segment, t1_ms, 16);
SORNAK_AT(sornak_segment, first_word, 24);
SORNAK_AT(sornak_segment, n_words, 28);
SORNAK_AT(sornak_segment, first_token, 32);
SORNAK_AT(sornak_segment, n_tokens, 36);
SORNAK_AT(sornak_segment, text, 40);
SORNAK_AT(sornak_segment, speaker, 48);

/* The minimum size equals the full 48 bytes here, so a word record has no optional tail. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_word) == 48);
SORNAK_AT(sornak_word, t0_ms, 8);
SORNAK_AT(sornak_word, t1_ms, 16);
SORNAK_AT(sornak_word, segment, 24);
SORNAK_AT(sornak_word, first_token, 28);
SORNAK_AT(sornak_word, n_tokens, 32);
/* Names the four bytes between n_tokens and the pointer at 40, which would otherwise be unnamed
   padding. */
SORNAK_AT(sornak_word, reserved, 36);
SORNAK_AT(sornak_word, text, 40);

SORNAK_LAYOUT_ASSERT(sizeof(sornak_token) == 48);
SORNAK_AT(sornak_token, id, 8);
SORNAK_AT(sornak_token, confidence, 12);
SORNAK_AT(sornak_token, t0_ms, 16);
SORNAK_AT(sornak_token, t1_ms, 24);
SORNAK_AT(sornak_token, segment, 32);
SORNAK_AT(sornak_token, word, 36);
SORNAK_AT(sornak_token, text, 40);

SORNAK_LAYOUT_ASSERT(sizeof(sornak_speaker_segment) == 32);
SORNAK_AT(sornak_speaker_segment, t0_ms, 8);
SORNAK_AT(sornak_speaker_segment, t1_ms, 16);
SORNAK_AT(sornak_speaker_segment, speaker, 24);
SORNAK_AT(sornak_speaker_segment, score, 28);

/* This record opens like sornak_ext_header, with the size at 0 and the tag at 8, so code that
   knows just the header can identify it. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_whisper_run_ext) == 80);
SORNAK_AT(sornak_whisper_run_ext, tag, 8);
/* Fills the head up to 16 bytes, the size of sornak_ext_header; the record's own fields start
   after it. */
SORNAK_AT(sornak_whisper_run_ext, reserved, 12);
SORNAK_AT(sornak_whisper_run_ext, initial_prompt, 16);
SORNAK_AT(sornak_whisper_run_ext, prompt_tokens, 24);
SORNAK_AT(sornak_whisper_run_ext, n_prompt_tokens, 32);
SORNAK_AT(sornak_whisper_run_ext, prompt_condition, 40);
SORNAK_AT(sornak_whisper_run_ext, condition_on_prev_tokens, 44);
SORNAK_AT(sornak_whisper_run_ext, max_prompt_tokens, 48);
SORNAK_AT(sornak_whisper_run_ext, temperature, 52);
SORNAK_AT(sornak_whisper_run_ext, temperature_increment, 56);
SORNAK_AT(sornak_whisper_run_ext, compression_ratio_threshold, 60);
SORNAK_AT(sornak_whisper_run_ext, logprob_threshold, 64);
SORNAK_AT(sornak_whisper_run_ext, no_speech_threshold, 68);
SORNAK_AT(sornak_whisper_run_ext, seed, 72);
SORNAK_AT(sornak_whisper_run_ext, max_initial_timestamp, 76);

SORNAK_LAYOUT_ASSERT(sizeof(sornak_whisper_chunk_trace) == 48);
SORNAK_AT(sornak_whisper_chunk_trace, start_ms, 8);
SORNAK_AT(sornak_whisper_chunk_trace, end_ms, 16);
SORNAK_AT(sornak_whisper_chunk_trace, temperature, 24);
SORNAK_AT(sornak_whisper_chunk_trace, compression_ratio, 28);
SORNAK_AT(sornak_whisper_chunk_trace, avg_logprob, 32);
SORNAK_AT(sornak_whisper_chunk_trace, no_speech_prob, 36);
SORNAK_AT(sornak_whisper_chunk_trace, silence, 40);
SORNAK_AT(sornak_whisper_chunk_trace, n_fallbacks, 44);

SORNAK_LAYOUT_ASSERT(sizeof(sornak_timings) == 24);
SORNAK_AT(sornak_timings, load_ms, 8);
SORNAK_AT(sornak_timings, frontend_ms, 12);
SORNAK_AT(sornak_timings, encode_ms, 16);
SORNAK_AT(sornak_timings, decode_ms, 20);

SORNAK_LAYOUT_ASSERT(sizeof(sornak_stream_params) == 16);
SORNAK_AT(sornak_stream_params, ext, 8);
SORNAK_LAYOUT_ASSERT(sizeof(sornak_diarize_params) == 16);
SORNAK_AT(sornak_diarize_params, ext, 8);

/* run_impl and sornak_ext_check refuse an extension smaller than these 16 bytes before they read
   its tag at 8. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_ext_header) == 16);
SORNAK_AT(sornak_ext_header, tag, 8);

/* The extension's own field starts at 16, directly behind the common head. */
SORNAK_LAYOUT_ASSERT(sizeof(sornak_sortformer_diarize_ext) == 24);
SORNAK_AT(sornak_sortformer_diarize_ext, tag, 8);
SORNAK_AT(sornak_sortformer_diarize_ext, latency_preset, 16);
SORNAK_LAYOUT_ASSERT(sizeof(sornak_parakeet_stream_ext) == 24);
SORNAK_AT(sornak_parakeet_stream_ext, tag, 8);
SORNAK_AT(sornak_parakeet_stream_ext, att_context_right, 16);
SORNAK_LAYOUT_ASSERT(sizeof(sornak_parakeet_buffered_ext) == 32);
SORNAK_AT(sornak_parakeet_buffered_ext, left_ms, 16);
SORNAK_AT(sornak_parakeet_buffered_ext, chunk_ms, 20);
SORNAK_AT(sornak_parakeet_buffered_ext, right_ms, 24);

#undef SORNAK_AT
#undef SORNAK_LAYOUT_ASSERT

#endif /* SORNAK_RECORD_LAYOUT_H */
