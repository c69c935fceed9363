// Small parameters of a ggml custom operation carried in its user-data pointer itself, so that
// nothing has to outlive the graph that holds the operation.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sornak {

template <class T>
void * to_op_word(const T & params) {
    static_assert(sizeof(T) <= sizeof(void *) && std::is_trivially_copyable_v<T>);
    uintptr_t word = 0;
    std::memcpy(&word, &params, sizeof params);
    return reinterpret_cast<void *>(word);
}

template <class T>
T from_op_word(void * userdata) {
    const auto word = reinterpret_cast<uintptr_t>(userdata);
    T params;
    std::memcpy(&params, &word, sizeof params);
    return params;
}

}  // namespace sornak
