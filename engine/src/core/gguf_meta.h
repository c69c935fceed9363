// Typed access to GGUF metadata with one convention for absent keys and wrong types.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sornak.h"

struct gguf_context;

namespace sornak {

// What a try-getter answers. They log nothing and leave the output untouched unless they answer
// kRead.
enum GgufTry : int { kAbsent = 0, kRead = 1, kWrongType = 2 };

// Try-getters: a GgufTry.
int gguf_try_string(const gguf_context * g, const char * key, std::string * out);
int gguf_try_u32(const gguf_context * g, const char * key, int32_t * out);  // UINT32 only
int gguf_try_f32(const gguf_context * g, const char * key, float * out);
int gguf_try_int(const gguf_context * g, const char * key, int32_t * out);  // INT32 or UINT32
int gguf_try_string_array(const gguf_context * g, const char * key, std::vector<std::string> * out);
int gguf_try_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> * out);

// Required: OK, or GGUF_LOAD_ERROR logged as "<name>: required KV "<key>" missing or wrong type".
sornak_status gguf_require_u32(const gguf_context * g, const char * key, const char * name, int32_t * out);
sornak_status gguf_require_f32(const gguf_context * g, const char * key, const char * name, float * out);
sornak_status gguf_require_string(const gguf_context * g, const char * key, const char * name, std::string * out);

// Required keys `prefix` + each field's key, read in order; the first failure's status.
sornak_status gguf_require_u32s(const gguf_context * g, const std::string & prefix, const char * name,
                                std::initializer_list<std::pair<const char *, int32_t *>> fields);
sornak_status gguf_require_f32s(const gguf_context * g, const std::string & prefix, const char * name,
                                std::initializer_list<std::pair<const char *, float *>> fields);

// Optional with a default: absent stores the default; a wrong type logs and answers
// GGUF_LOAD_ERROR with the output untouched.
sornak_status gguf_optional_bool(const gguf_context * g, const char * key, const char * name, bool def, bool * out);
sornak_status gguf_optional_string(const gguf_context * g, const char * key, const char * name, const char * def,
                                   std::string * out);
sornak_status gguf_optional_i32(const gguf_context * g, const char * key, const char * name, int32_t def,
                                int32_t * out);  // INT32 only
// The same for a UINT32 or a FLOAT32 value, a wrong type logged as "<name>: KV <key> has wrong type".
sornak_status gguf_optional_u32(const gguf_context * g, const char * key, const char * name, int32_t def,
                                int32_t * out);
sornak_status gguf_optional_f32(const gguf_context * g, const char * key, const char * name, float def, float * out);
// A required array of UINT32 or INT32 values, copied; a missing key, another type or another
// element type logs (naming the GGUF element type) and answers GGUF_LOAD_ERROR.
sornak_status gguf_require_int_array(const gguf_context * g, const char * key, const char * name,
                                     std::vector<int32_t> * out);

}  // namespace sornak
