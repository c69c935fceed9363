/*
 * Looks up one key in a command's JSON arguments, checks the value's type and returns it as a C++
 * value. Each reader goes through the same lookup, and each failure ends in the same message form,
 * so the caller can pass the error on unchanged. Values are checked strictly: a number is not
 * taken for a string, nor null for a missing key.
 */
#include "commands/command_args.h"

#include "inject/inject_method.h"

#include <array>
#include <format>

namespace quorvel {

namespace {

// The value under `key`, or the error for a missing key.
Result<const Json *> find_arg(const Json & args, std::string_view key, std::string_view command) {
    // Arguments that are not an object give the same missing-key error. The returned pointer
    // refers into args, which must outlive it.
    if (args.is_object()) {
        if (const auto it = args.find(key); it != args.end()) return &*it;
    }
    return invalid_args(key, command, std::format("missing required key {}", key));
}

Error wrong_type(const Json & value, std::string_view key, std::string_view command, std::string_view expected) {
    std::string found = value.type_name();
    // A 3 where a boolean is wanted reads "invalid type: number 3, expected a boolean"; null
    // stands alone, as its type name already says it all. The replace handler keeps dump from
    // throwing on text that is not valid UTF-8.
    if (!value.is_null()) found += " " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return invalid_args(key, command, std::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return Error{std::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

Result<std::string> string_arg(const Json & args, std::string_view key, std::string_view command) {
    auto value = find_arg(args, key, command);
    if (!value) return Error{value.error()};
    if (!(*value)->is_string()) return wrong_type(**value, key, command, "a string");
    return (*value)->get<std::string>();
}

Result<bool> bool_arg(const Json & args, std::string_view key, std::string_view command) {
    auto value = find_arg(args, key, command);
    if (!value) return Error{value.error()};
    if (!(*value)->is_boolean()) return wrong_type(**value, key, command, "a boolean");
    return (*value)->get<bool>();
}

Result<Json> object_arg(const Json & args, std::string_view key, std::string_view command) {
    auto value = find_arg(args, key, command);
    if (!value) return Error{value.error()};
    if (!(*value)->is_object()) return wrong_type(**value, key, command, "an object");
    return **value;
}

// 5 is accepted, while 5.0, -5 and "5" are refused.
Result<uint64_t> u64_arg(const Json & args, std::string_view key, std::string_view command) {
    auto value = find_arg(args, key, command);
    if (!value) return Error{value.error()};
    // The reader keeps whole numbers apart from ones written with a fraction or an exponent, and
    // takes one beyond 2^64 - 1 as the latter.
    if (!(*value)->is_number_unsigned()) return wrong_type(**value, key, command, "a whole number from 0 to 2^64 - 1");
    return (*value)->get<uint64_t>();
}

Result<std::string> method_arg(const Json & args, std::string_view key, std::string_view command) {
    auto id = string_arg(args, key, command);
    if (!id) return id;
    // Parsed only to check it: the caller gets the id text back, and an unknown id becomes an
    // invalid-arguments error with the parser's reason.
    auto method = parse_inject_method(*id);
    if (!method) return invalid_args(key, command, method.error());
    return id;
}

}  // namespace quorvel
