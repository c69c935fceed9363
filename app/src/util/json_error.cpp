/*
 * Cuts a leading bracketed tag through its first "] "; a message without one comes back unchanged.
 */
#include "util/json_error.h"

namespace quorvel {

std::string json_error_text(const nlohmann::json::exception & e) {
    std::string text = e.what();
    if (!text.empty() && text[0] == '[') {
        if (const size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

}  // namespace quorvel
