/*
 * Gives callers' public records their starting values: a record is zeroed, stamped with its full
 * size as built here, and then given those defaults that need setting by hand. A null pointer is
 * ignored. run_impl builds its private copy from the same run defaults, so a change here also
 * changes what a run without parameters, or with a short record, gets.
 */
#include <cstring>

#include "api/record_layout.h"
#include "sornak.h"

namespace {

template <typename Record>
void zero_with_size(Record * record) {
    std::memset(static_cast<void *>(record), 0, sizeof(Record));
    // Has to follow the memset, which clears this field too.
    record->struct_size = sizeof(Record);
}

}  // namespace

extern "C" {

void sornak_model_load_params_init(sornak_model_load_params * params) {
    if (params) zero_with_size(params);
}

void sornak_session_params_init(sornak_session_params * params) {
    if (params) zero_with_size(params);
}

void sornak_run_params_init(sornak_run_params * params) {
    if (!params) return;
    zero_with_size(params);
    // AUTO skips the granularity check in validate_run_params, so a default request is not refused
    // over timestamps.
    params->timestamps = SORNAK_TIMESTAMPS_AUTO;
    params->arch_int_option = -1;
}

void sornak_capabilities_init(sornak_capabilities * caps) {
    if (caps) zero_with_size(caps);
}

void sornak_segment_init(sornak_segment * segment) {
    if (segment) zero_with_size(segment);
}

void sornak_word_init(sornak_word * word) {
    if (word) zero_with_size(word);
}

void sornak_token_init(sornak_token * token) {
    if (token) zero_with_size(token);
}

void sornak_speaker_segment_init(sornak_speaker_segment * segment) {
    if (segment) zero_with_size(segment);
}

void sornak_timings_init(sornak_timings * timings) {
    if (timings) zero_with_size(timings);
}

void sornak_whisper_run_ext_init(sornak_whisper_run_ext * ext) {
    if (!ext) return;
    zero_with_size(ext);
    // sornak_ext_check compares the tag, so a record without it would not pass as this kind.
    ext->tag = SORNAK_EXT_TAG_WHRN;
    ext->max_prompt_tokens = 223;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->max_initial_timestamp = 1.0f;
}

void sornak_whisper_chunk_trace_init(sornak_whisper_chunk_trace * trace) {
    if (trace) zero_with_size(trace);
}

}  // extern "C"
