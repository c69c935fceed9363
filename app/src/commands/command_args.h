// Reading a command's arguments from the call's JSON object, with the invalid-arguments error text
// that names the key, the command and the reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// "invalid args `{key}` for command `{command}`: {reason}".
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

Result<std::string> string_arg(const Json & args, std::string_view key, std::string_view command);
Result<bool> bool_arg(const Json & args, std::string_view key, std::string_view command);
Result<Json> object_arg(const Json & args, std::string_view key, std::string_view command);
// A whole number from 0 to 2^64 - 1 written without fraction or exponent.
Result<uint64_t> u64_arg(const Json & args, std::string_view key, std::string_view command);
// One of the injection method ids "type-text", "type-keys", "clipboard-paste", "clipboard-only".
Result<std::string> method_arg(const Json & args, std::string_view key, std::string_view command);

}  // namespace quorvel
