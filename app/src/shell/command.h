// A page's call of a named command, as the bridge hands it to the command router.
#pragma once

#include <functional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace quorvel {

struct CommandCall {
    std::string name;
    Json args;  // a JSON object
    // Answers the page with the command's JSON result or its error text. Called exactly once,
    // from any thread: a slow command may answer later from a thread of its own.
    std::function<void(Result<Json>)> reply;
};

// Runs one call and answers it; false when no command has that name (the call is left
// unanswered for the bridge to refuse).
using CommandRouter = std::function<bool(CommandCall & call)>;

}  // namespace quorvel
