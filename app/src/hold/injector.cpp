#include "hold/injector.h"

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
    return "type-text";
}

std::string_view inject_method_label(InjectMethod method) {
    switch (method) {
        case InjectMethod::TypeText:
            return "typed text";
        case InjectMethod::TypeKeys:
            return "typed per key";
        case InjectMethod::ClipboardPaste:
            return "clipboard + Cmd+V";
        case InjectMethod::ClipboardOnly:
            return "clipboard only";
    }
    return "typed text";
}

AppConfig inject_report_json(const InjectReport & report) {
    AppConfig json = AppConfig::object();
    json["method"] = inject_method_id(report.method);
    json["label"] = inject_method_label(report.method);
    json["ok"] = report.ok();
    json["elapsed_ms"] = report.elapsed_ms;
    json["chars"] = report.chars;
    json["error"] = report.error ? AppConfig(*report.error) : AppConfig(nullptr);
    return json;
}

}  // namespace quorvel
