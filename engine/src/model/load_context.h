// What the core hands an architecture's load hook: the file's path, its architecture and variant,
// every string-valued metadata key, and the open GGUF metadata (no tensor data).
#pragma once

#include <ggml-cpp.h>

#include <map>
#include <string>

#include "sornak.h"

namespace sornak {

// Whether the file system says that nothing exists at the path (other errors say no).
bool path_is_missing(const char * path);

struct LoadContext {
    std::string path;
    std::string architecture;                    // general.architecture
    std::string variant;                         // stt.variant; empty when absent
    std::map<std::string, std::string> strings;  // every string-valued key; the first of a key wins
    gguf_context_ptr meta;                       // metadata only; freed with the context

    const gguf_context * gguf() const { return meta.get(); }

    // Opens the file's metadata: 1 for a null path, 3 for a missing file, 4 when the file is not
    // readable GGUF, lacks a general.architecture string, has a non-string stt.variant or a layer or
    // block count (a key ending in "layers" or "blocks") above its tensor count.
    sornak_status open(const char * path);
};

}  // namespace sornak
