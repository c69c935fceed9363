// The label set of a classifier model, read from its file's codes, names and aliases.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sornak.h"

namespace sornak {

// A classifier's label set: codes in model output order, one name per code, and every code and
// alias mapped to its code's position.
struct LabelTable {
    std::vector<std::string> codes, names;
    std::map<std::string, int32_t> index;
};

// Builds a table from codes, names and "alias=code" entries. Codes and names are moved into the
// table on success; every failure logs under `name` and answers GGUF_LOAD_ERROR, out untouched.
sornak_status parse_label_table(std::vector<std::string> * codes, std::vector<std::string> * names,
                                std::vector<std::string> * aliases, const char * name, LabelTable * out);

}  // namespace sornak
