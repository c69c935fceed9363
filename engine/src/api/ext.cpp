#include "sornak.h"

extern "C" sornak_status sornak_ext_check(const sornak_ext_header * ext, uint32_t expected_tag, uint64_t min_size) {
    if (!ext) return SORNAK_STATUS_OK;
    // The size is checked before the tag is read: a record under 16 bytes may not hold one.
    if (ext->struct_size < sizeof(sornak_ext_header)) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    if (ext->tag != expected_tag) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (ext->struct_size < min_size) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    return SORNAK_STATUS_OK;
}
