// Small edits of a synthetic model file for tables of broken files: a key set, replaced or
// dropped after the fixture's own, and a tensor dropped, retyped or reshaped before it is written.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test::edits {

using KeyEdit = std::function<void(GgufWriter &)>;
using TensorEdit = std::function<bool(FixtureTensor &)>;

inline KeyEdit set_u32(const char * key, uint32_t v) {
    return [=](GgufWriter & w) { w.u32(key, v); };
}
inline KeyEdit set_i32(const char * key, int32_t v) {
    return [=](GgufWriter & w) { w.i32(key, v); };
}
inline KeyEdit set_f32(const char * key, float v) {
    return [=](GgufWriter & w) { w.f32(key, v); };
}
inline KeyEdit set_str(const char * key, const char * v) {
    return [=](GgufWriter & w) { w.str(key, v); };
}
inline KeyEdit set_i32s(const char * key, std::vector<int32_t> v) {
    return [=](GgufWriter & w) { w.i32s(key, v); };
}
inline KeyEdit drop_key(const char * key) {
    return [=](GgufWriter & w) { w.remove(key); };
}
inline TensorEdit drop_tensor(const char * name) {
    return [=](FixtureTensor & t) { return t.name != name; };
}
inline TensorEdit retype(const char * name, ggml_type type) {
    return [=](FixtureTensor & t) {
        if (t.name == name) t.type = type;
        return true;
    };
}
inline TensorEdit reshape(const char * name, std::vector<int64_t> ne) {
    return [=](FixtureTensor & t) {
        if (t.name == name) t.ne = ne;
        return true;
    };
}

}  // namespace sornak::test::edits
