/*
 * Maps the injection methods to their ids and labels and back. Parsing compares against
 * inject_method_id itself, so the accepted ids and those listed in the error cannot drift apart.
 */
#include "inject/inject_method.h"

#include <string>

#include "shell/shell.h"
#include "util/unicode.h"

namespace quorvel {

std::string_view inject_method_id(InjectMethod method) {
    switch (method) {
        case InjectMethod::TypeText:
            return "type-text";
        case InjectMethod::TypeKeys:
            return "type-keys";
        case InjectMethod::ClipboardPaste:
            return "clipboard-paste";
        case InjectMethod::ClipboardOnly:
            return "clipboard-only";
    }
    // Reached only by a value outside the enum; a case that returns never gets here.
    return "type-text";
}

std::string_view inject_method_label(InjectMethod method) {
    switch (method) {
        case InjectMethod::TypeText:
            return "typed text";
        case InjectMethod::TypeKeys:
            return "typed per key";
        case InjectMethod::ClipboardPaste:
            return "clipboard + Ctrl+V";
        case InjectMethod::ClipboardOnly:
            return "clipboard only";
    }
    return "typed text";
}

Result<InjectMethod> parse_inject_method(std::string_view id) {
    std::string expected;
    for (InjectMethod method : kInjectMethods) {
        if (id == inject_method_id(method)) return method;
        if (!expected.empty()) expected += ", ";
        // The list grows while the search runs, so it is complete exactly when no id matched and
        // the error needs it.
        expected += quote_for_message(inject_method_id(method));
    }
    return Error{"unknown method " + quote_for_message(id) + ", expected one of " + expected};
}

Status store_method(Guarded<InjectMethod> & slot, InjectMethod method) {
    // A false result from set is reported as kPoisonedLock rather than dropped.
    if (!slot.set(method)) return Error{std::string(kPoisonedLock)};
    return {};
}

}  // namespace quorvel
