// The edge values a metadata key of a model file is tried with: by the key's type, numbers at
// and past their limits, arrays emptied, cut, lengthened or given an outsized entry, the key
// removed or stored as another type.
#pragma once

#include <gguf.h>

#include <string>
#include <vector>

namespace sornak::test::sweep {

// A key's value as the sweep handles it: numbers of any width (long double holds every 64-bit
// integer exactly) or strings, alone or as an array.
struct KeyValue {
    bool present = true;
    gguf_type type = GGUF_TYPE_UINT32;  // GGUF_TYPE_ARRAY for an array
    gguf_type element = GGUF_TYPE_UINT32;
    std::vector<long double> numbers;
    std::vector<std::string> strings;

    bool operator==(const KeyValue & other) const;
};

struct KeyMutation {
    std::string name;  // stable across fixtures: "zero", "nan", "emptied", "as_string", ...
    KeyValue value;
};

// False for keys the sweep leaves alone (nested arrays, the file layout's own alignment).
bool read_key(const gguf_context * g, int64_t key_id, KeyValue * out);

// Every mutation of the value, in a fixed order, without those that give back the value itself
// or an earlier mutation's value.
std::vector<KeyMutation> key_mutations(const KeyValue & value);

// Replaces (or removes) the key.
void write_key(gguf_context * g, const std::string & key, const KeyValue & value);

}  // namespace sornak::test::sweep
