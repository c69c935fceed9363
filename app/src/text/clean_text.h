// The clean-up a transcript goes through before it is stored and typed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quorvel {

// What the clean-up uses of the settings, already reduced to the usable entries.
struct CleanupSettings {
    bool strip_fillers = false;
    std::vector<std::string> filler_words;                          // non-empty words, in order
    std::vector<std::pair<std::string, std::string>> replacements;  // non-empty key → value, in order
};

// Reads "strip_fillers" (only the value true switches removal on), "filler_words" (the array's
// non-empty strings) and "replacements" (the object's entries with a non-empty key and a string
// value, in the object's order) from a settings object; anything else counts as absent.
CleanupSettings cleanup_settings(const Json & config);

// Removes filler words (with one following comma or full stop and the white space after them),
// applies the word replacements case-insensitively on whole words, collapses white space, drops
// white space before , . ! ?, trims both ends and upper-cases a leading ASCII letter.
std::string clean_text(std::string_view text, const CleanupSettings & settings);
std::string clean_text(std::string_view text, const Json & config);

}  // namespace quorvel
