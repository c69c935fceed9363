// The versioned public records: their minimum sizes and the rules for reading a caller's record
// into a private copy and writing a result into a caller's record. In the core, since the C entry
// points and the model loader both read callers' records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sornak.h"

namespace sornak {

// The smallest struct_size each record accepts; a shorter record is refused with status 14.
template <typename Record>
constexpr uint64_t kRecordMinSize = Record::not_a_public_record;
// clang-format off
template <> inline constexpr uint64_t kRecordMinSize<sornak_model_load_params> = 24;
template <> inline constexpr uint64_t kRecordMinSize<sornak_session_params> = 16;
template <> inline constexpr uint64_t kRecordMinSize<sornak_run_params> = 68;
template <> inline constexpr uint64_t kRecordMinSize<sornak_capabilities> = 31;
template <> inline constexpr uint64_t kRecordMinSize<sornak_segment> = 48;
template <> inline constexpr uint64_t kRecordMinSize<sornak_word> = 48;
template <> inline constexpr uint64_t kRecordMinSize<sornak_token> = 48;
template <> inline constexpr uint64_t kRecordMinSize<sornak_speaker_segment> = 32;
template <> inline constexpr uint64_t kRecordMinSize<sornak_timings> = 24;
// clang-format on

// Copies min(caller.struct_size, sizeof(Record)) bytes of the caller's record over `copy`, which
// holds the defaults; fields beyond the caller's size keep them. 14 when the record is too short.
// The copy keeps the caller's struct_size, so a reader can tell which fields the caller had.
template <typename Record>
sornak_status read_record(const Record & caller, Record * copy) {
    if (caller.struct_size < kRecordMinSize<Record>) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    std::memcpy(static_cast<void *>(copy), &caller, std::min<uint64_t>(caller.struct_size, sizeof(Record)));
    return SORNAK_STATUS_OK;
}

// Writes `value` into the caller's record: at most min(struct_size, sizeof(Record)) bytes, and
// struct_size stays as the caller set it. 14 (nothing written) when the record is too short.
template <typename Record>
sornak_status write_record(const Record & value, Record * caller) {
    if (caller->struct_size < kRecordMinSize<Record>) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    const uint64_t n = std::min<uint64_t>(caller->struct_size, sizeof(Record));
    constexpr size_t head = sizeof(uint64_t);
    std::memcpy(reinterpret_cast<char *>(caller) + head, reinterpret_cast<const char *>(&value) + head, n - head);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
