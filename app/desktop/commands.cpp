/*
 * Answers page commands by comparing the call's name in one chain. A name it knows is replied to
 * before the router returns true, with failures sent as error results; an unknown name returns
 * false with the reply unused, which lets the caller report it.
 */
#include "commands.h"

#include <format>

#include "config/config_file.h"
#include "config/config_set.h"
#include "history/history_import.h"
#include "history/history_view.h"
#include "history/stats.h"

namespace quorvel {

namespace {

// Passes an error on unchanged and runs the converter only on a value, so converters need not
// handle failure.
template <class T, class ToJson>
Result<AppConfig> as_json(Result<T> result, ToJson to_json) {
    if (!result) return Error{result.error()};
    return to_json(*result);
}

}  // namespace

// The router holds both arguments by reference, so they must outlive each copy of it.
CommandRouter basic_commands(Shell & shell, Guarded<InjectMethod> & method) {
    return [&shell, &method](CommandCall & call) {
        if (call.name == "config_get") {
            call.reply(config_state());
        } else if (call.name == "config_set") {
            // Tested before indexing, because operator[] on a mutable JSON object would insert a
            // null under a missing key.
            if (!call.args.contains("patch")) {
                call.reply(Error{"invalid args `patch` for command `config_set`: missing required key patch"});
            } else if (!call.args["patch"].is_object()) {
                call.reply(Error{"invalid args `patch` for command `config_set`: expected an object"});
            } else {
                call.reply(config_set(shell, call.args["patch"]));
            }
        } else if (call.name == "history_state") {
            call.reply(as_json(history_view(shell), history_view_json));
        } else if (call.name == "stats_state") {
            call.reply(as_json(load_stats_view(shell), stats_view_json));
        } else if (call.name == "stats_import") {
            call.reply(stats_import(shell));
        } else if (call.name == "set_method") {
            const auto id = call.args.find("method");
            // Type, known id and storing are tried in turn; the first failure replies and skips
            // the rest, so a bad id never reaches the stored method.
            if (id == call.args.end() || !id->is_string()) {
                call.reply(Error{"invalid args `method` for command `set_method`: expected a string"});
            } else if (auto chosen = parse_inject_method(id->get<std::string>()); !chosen) {
                call.reply(Error{"invalid args `method` for command `set_method`: " + chosen.error()});
            } else if (auto stored = store_method(method, *chosen); !stored) {
                call.reply(Error{stored.error()});
            } else {
                // Success carries no data, so the page's promise resolves to null.
                call.reply(AppConfig(nullptr));
            }
        } else if (call.name == "update_current") {
            call.reply(AppConfig(std::string(kAppVersion)));
        } else {
            return false;
        }
        return true;
    };
}

}  // namespace quorvel
