/*
 * Keeps a model's language lists in step with the capability image that points into them, and
 * answers whether a translation pair is declared. Each language setter stores its list, rebuilds
 * the pointer array and then publishes the array and its length in caps.
 */
#include "model/model.h"

#include <cstring>
#include <utility>

namespace {

// Rebuilds the pointer array of a list; null stands for an empty list.
const char * const * point_into(const std::vector<std::string> & list, std::vector<const char *> * ptrs) {
    ptrs->clear();
    for (const std::string & s : list) ptrs->push_back(s.c_str());
    return ptrs->empty() ? nullptr : ptrs->data();
}

}  // namespace

sornak_model::sornak_model() { sornak_capabilities_init(&caps); }

sornak_model::~sornak_model() = default;

void sornak_model::set_languages(std::vector<std::string> list) {
    // The list must be in its final place before pointers are taken, as moving or changing a
    // string can invalidate its c_str().
    languages = std::move(list);
    caps.languages = point_into(languages, &language_ptrs);
    caps.n_languages = static_cast<int32_t>(language_ptrs.size());
}

void sornak_model::set_target_languages(std::vector<std::string> list) {
    target_languages = std::move(list);
    caps.target_languages = point_into(target_languages, &target_language_ptrs);
    caps.n_target_languages = static_cast<int32_t>(target_language_ptrs.size());
}

void sornak_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

bool sornak_model::supports_pair(const char * source, const char * target) const {
    // Comes before the null check, so without declared pairs even null codes give true.
    if (translation_pairs.empty()) return true;
    if (!source || !target || !*source || !*target) return false;
    const size_t n_source = std::strlen(source);
    const size_t n_target = std::strlen(target);
    for (const std::string & pair : translation_pairs) {
        // The length test keeps pair[n_source] in range. "en" and "de" match "en>de": 5 = 2 + 1 +
        // 2, with '>' at index 2.
        if (pair.size() == n_source + 1 + n_target && pair.compare(0, n_source, source) == 0 && pair[n_source] == '>' &&
            pair.compare(n_source + 1, n_target, target) == 0)
            return true;
    }
    return false;
}
