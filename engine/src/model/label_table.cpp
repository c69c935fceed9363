/*
 * Checks a classifier's codes, names and aliases and builds the map from text to output position.
 * The work happens in local objects and the caller's vectors are moved only after the last check,
 * so a failure leaves the inputs and *out unchanged.
 */
#include "model/label_table.h"

#include <utility>

#include "core/log.h"

namespace sornak {

sornak_status parse_label_table(std::vector<std::string> * codes, std::vector<std::string> * names,
                                std::vector<std::string> * aliases, const char * name, LabelTable * out) {
    auto fail = [name](const char * what, const std::string & subject) {
        log_message(kLogError, "%s: label table: %s '%s'", name, what, subject.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    };
    if (codes->empty() || codes->size() != names->size()) {
        log_message(kLogError, "%s: label table: %zu codes vs %zu names", name, codes->size(), names->size());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes->size(); ++i) {
        const std::string & code = (*codes)[i];
        if (code.empty()) return fail("empty code at index", std::to_string(i));
        // emplace does not overwrite: false means the code already has a position, and a second
        // one would make the look-up ambiguous.
        if (!index.emplace(code, static_cast<int32_t>(i)).second) return fail("duplicate code", code);
    }
    // Only codes may be alias targets, so look targets up before any alias joins the index.
    const std::map<std::string, int32_t> code_index = index;
    if (aliases) {
        for (const std::string & entry : *aliases) {
            const size_t eq = entry.find('=');
            // The split is at the first '=' and both sides must be non-empty: "=en" and "en=" are
            // refused, and "a=b=c" looks for the code "b=c".
            if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
                return fail("malformed alias (want alias=code)", entry);
            const auto target = code_index.find(entry.substr(eq + 1));
            if (target == code_index.end()) return fail("alias names an unknown code", entry);
            // The alias takes its target's position: with "en" at 2, "eng=en" adds "eng" at 2.
            // Repeating the same entry is refused too.
            if (!index.emplace(entry.substr(0, eq), target->second).second)
                return fail("alias collides with a code or another alias", entry);
        }
    }
    LabelTable table;
    table.codes = std::move(*codes);
    table.names = std::move(*names);
    table.index = std::move(index);
    *out = std::move(table);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
