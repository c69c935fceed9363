/*
 * Walks a settings value recursively and appends its text to one growing string. write_json_pretty
 * starts the walk, write_value descends into objects and arrays one level deeper each time, and
 * keys and string values both go through write_json_string. Line breaks come before an item rather
 * than after it, so the text ends right at the last bracket.
 */
#include "config/json_pretty.h"

#include <format>

#include "util/unicode.h"

namespace quorvel {
namespace {

// `depth` is the level of the line this value starts on. The value does not indent itself, because
// the caller has already placed it, after a key or on a fresh line. Members go to depth + 1 and
// the closing bracket returns to depth. Empty containers stay on one line as {} or [].
void write_value(std::string & out, const AppConfig & value, int depth) {
    switch (value.type()) {
        case AppConfig::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto & [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_json_indent(out, depth + 1);
                write_json_string(out, key);
                out += ": ";
                write_value(out, member, depth + 1);
            }
            write_json_indent(out, depth);
            out.push_back('}');
            return;
        }
        case AppConfig::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto & member : value) {
                if (!first) out.push_back(',');
                first = false;
                write_json_indent(out, depth + 1);
                write_value(out, member, depth + 1);
            }
            write_json_indent(out, depth);
            out.push_back(']');
            return;
        }
        case AppConfig::value_t::string:
            write_json_string(out, value.get_ref<const std::string &>());
            return;
        default:
            // null, booleans and numbers: integers in plain decimal, other numbers in the shortest
            // form that reads back to the same value.
            out += value.dump();
            return;
    }
}

void write_unit(std::string & out, uint32_t unit) { out += std::format("\\u{:04x}", unit); }

}  // namespace

void write_json_indent(std::string & out, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_json_string(std::string & out, std::string_view text) {
    out.push_back('"');
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (cp >= 32 && cp <= 126) {
                    out.push_back(static_cast<char>(cp));
                } else if (cp > 0xFFFF) {
                    const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
                    write_unit(out, 0xD800 + (v >> 10));
                    write_unit(out, 0xDC00 + (v & 0x3FF));
                } else {
                    write_unit(out, static_cast<uint32_t>(cp));
                }
        }
    }
    out.push_back('"');
}

std::string write_json_pretty(const AppConfig & value, int depth) {
    std::string out;
    write_value(out, value, depth);
    return out;
}

}  // namespace quorvel
