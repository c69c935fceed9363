// The versioned public records: their minimum sizes and the rules for reading a caller's record
// into a private copy and writing a result into a caller's record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sornak.h"

namespace sornak {

// The smallest struct_size each record accepts; a shorter record is refused with status 14.
template <typename Record>
struct RecordMinSize;
template <>
struct RecordMinSize<sornak_model_load_params> {
    static constexpr uint64_t value = 24;
};
template <>
struct RecordMinSize<sornak_session_params> {
    static constexpr uint64_t value = 16;
};
template <>
struct RecordMinSize<sornak_run_params> {
    static constexpr uint64_t value = 68;
};
template <>
struct RecordMinSize<sornak_capabilities> {
    static constexpr uint64_t value = 31;
};
template <>
struct RecordMinSize<sornak_segment> {
    static constexpr uint64_t value = 48;
};
template <>
struct RecordMinSize<sornak_word> {
    static constexpr uint64_t value = 48;
};
template <>
struct RecordMinSize<sornak_token> {
    static constexpr uint64_t value = 48;
};
template <>
struct RecordMinSize<sornak_speaker_segment> {
    static constexpr uint64_t value = 32;
};
template <>
struct RecordMinSize<sornak_timings> {
    static constexpr uint64_t value = 24;
};

template <typename Record>
inline constexpr uint64_t kRecordMinSize = RecordMinSize<Record>::value;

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
