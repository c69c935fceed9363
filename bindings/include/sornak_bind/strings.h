// Crossing the C API with texts and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sornak_bind/result.h"

namespace sornak_bind {

// An owned copy of NUL-terminated text (null gives ""), invalid UTF-8 replaced by U+FFFD.
std::string string_from_c(const char * text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A count as the engine's 32-bit count; above INT32_MAX is InvalidArgument "length {} exceeds
// i32::MAX".
Result<int32_t> len_to_i32(size_t n);

// The engine's pointer to an optional text: null when absent; InteriorNul when it holds a NUL
// byte. The pointer lives as long as `text`.
Result<const char *> c_string(const std::optional<std::string> & text);

// The pointer array the engine reads for a list of texts; the texts must outlive it.
class CStringList {
  public:
    // The array; null when the list is empty.
    const char * const * data() const { return pointers_.empty() ? nullptr : pointers_.data(); }
    size_t size() const { return pointers_.size(); }

  private:
    friend std::optional<Error> next_c_string(const std::string & text, CStringList & list);
    std::vector<const char *> pointers_;
};

// One step of building a CStringList: appends `text`, or fails with InteriorNul when it holds a
// NUL byte (the caller stops the list there).
std::optional<Error> next_c_string(const std::string & text, CStringList & list);

// The leading run of ASCII digits and points with trailing points removed: "0.4.1-rc2" gives
// "0.4.1", "0.4." gives "0.4", "v0.4.1" gives "".
std::string version_base(std::string_view version);

}  // namespace sornak_bind
