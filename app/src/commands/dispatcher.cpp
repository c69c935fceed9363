/*
 * Maps command names to functions through one table and answers each call with a JSON value or an
 * error text. A body reads its arguments first, so a malformed call fails before it has any
 * effect, then works through the host, shell, engine or updater in the dependencies. Most commands
 * run and reply on the caller's thread before the dispatcher returns; those marked as tasks are
 * handed to the task runner and reply from there. An unknown name is left unanswered and reported
 * as false.
 */
#include "commands/dispatcher.h"

#include "inject/probe.h"

#include <filesystem>
#include <system_error>

#include "util/app_version.h"
#include "commands/command_args.h"
#include "commands/open_path.h"
#include "commands/status_commands.h"
#include "config/config_file.h"
#include "config/config_set.h"
#include "engine/model_files.h"
#include "history/history_import.h"
#include "history/history_view.h"
#include "history/stats.h"
#include "util/text_file.h"

namespace quorvel {

namespace {

using Body = Result<Json> (*)(CommandDeps & deps, const Json & args);

// Turns a bare success into JSON null, the reply of commands that have nothing to tell.
Result<Json> done(const Status & status) {
    if (!status) return Error{status.error()};
    return Json(nullptr);
}

Result<Json> view_reply(Result<HistoryView> view) {
    if (!view) return Error{view.error()};
    return history_view_json(*view);
}

Result<Json> history_copy(CommandDeps & deps, const Json & args) {
    auto text = string_arg(args, "text", "history_copy");
    if (!text) return Error{text.error()};
    if (auto set = deps.host.clipboard_set(*text); !set) return Error{"copy failed: " + set.error()};
    return Json(nullptr);
}

Result<Json> history_paste_again(CommandDeps & deps, const Json & args) {
    auto text = string_arg(args, "text", "history_paste_again");
    if (!text) return Error{text.error()};
    // Nothing to paste is a success, and the test comes before the window is touched, so it stays
    // as it is.
    if (text->empty()) return Json(nullptr);
    // Focus goes back to the program the user was in before, which takes the paste.
    if (deps.host.has_window("main")) deps.host.minimize_window("main");
    // Read at the time of the call, so a method set since the text was first dictated is the one
    // used.
    auto method = deps.host.current_method();
    if (!method) return Error{method.error()};
    deps.host.start_paste_again(*text, *method);
    return Json(nullptr);
}

Result<Json> history_set_query(CommandDeps & deps, const Json & args) {
    auto query = string_arg(args, "query", "history_set_query");
    if (!query) return Error{query.error()};
    if (auto stored = deps.host.store_history_query(*query); !stored) return Error{stored.error()};
    // Built after the query is stored, so one call both changes the search and returns the history
    // view.
    return view_reply(history_view(deps.shell));
}

// Arming releases the hot key, so pressing it can be captured instead of acting; disarming
// registers the shell's current key again. The armed flag changes first in both directions, and
// stays changed even when the step after it fails.
Result<Json> hotkey_capture(CommandDeps & deps, const Json & args) {
    auto armed = bool_arg(args, "armed", "hotkey_capture");
    if (!armed) return Error{armed.error()};
    deps.capture_armed.store(*armed, std::memory_order_release);
    if (*armed) return done(deps.host.release_hotkey());
    auto key = deps.shell.current_hotkey();
    // Without a key to register the call fails, though the flag is already cleared.
    if (!key) return Error{key.error()};
    return done(deps.shell.reregister_hotkey(*key));
}

Result<Json> probe_all(CommandDeps & deps, const Json & args) {
    auto delay = u64_arg(args, "delaySecs", "probe_all");
    if (!delay) return Error{delay.error()};
    // The host returns at once, so null means the probe was started, not that it has finished.
    deps.host.start_probe(*delay);
    return Json(nullptr);
}

Result<Json> set_method(CommandDeps & deps, const Json & args) {
    auto method = method_arg(args, "method", "set_method");
    if (!method) return Error{method.error()};
    // method_arg has already refused unknown ids, so the host is given one of the known ones.
    return done(deps.host.store_method(*method));
}

Result<Json> window_frame_set(CommandDeps & deps, const Json & args) {
    auto caption = string_arg(args, "caption", "window_frame_set");
    if (!caption) return Error{caption.error()};
    auto text = string_arg(args, "text", "window_frame_set");
    if (!text) return Error{text.error()};
    // Only the presence and type of dark are checked; its value is not used.
    if (auto dark = bool_arg(args, "dark", "window_frame_set"); !dark) return Error{dark.error()};
    // The colours are parsed only to refuse a malformed one, and the parsed values are dropped.
    // All the argument checks come before the window check, so a bad colour is reported even when
    // there is no main window.
    if (!parse_rgb(*caption)) return Error{"caption is not #RRGGBB"};
    if (!parse_rgb(*text)) return Error{"text is not #RRGGBB"};
    if (!deps.host.has_window("main")) return Error{"no main window"};
    // The window manager draws the frame; its colours are not the program's to set.
    return Json(nullptr);
}

Result<Json> config_set_command(CommandDeps & deps, const Json & args) {
    auto patch = object_arg(args, "patch", "config_set");
    if (!patch) return Error{patch.error()};
    return config_set(deps.shell, *patch);
}

Result<Json> stats_import_command(CommandDeps & deps, const Json &) { return stats_import(deps.shell); }

Result<Json> startup_folder_open(CommandDeps &, const Json &) {
    const std::filesystem::path dir = autostart_dir();
    // The folder may not exist before the first login item; the opener cannot show a missing one.
    std::error_code ec;
    // The error code keeps this from throwing, and its value is not read: the opener runs either
    // way and its result is the reply.
    std::filesystem::create_directories(dir, ec);
    return done(open_path(display_path(dir)));
}

Result<Json> engine_retry(CommandDeps & deps, const Json &) {
    // A load is started only when the engine is neither loaded nor loading, so repeated calls
    // during a load do not restart it. The reply is null in each case, and engine_status is where
    // progress is seen.
    if (!engine_loaded(deps.engine) && !deps.engine.loading.load(std::memory_order_acquire)) {
        deps.shell.restart_engine_load();
    }
    return Json(nullptr);
}

struct Command {
    std::string_view name;
    Body body;
    // Left out of most table rows, which then run on the caller's thread; the two that set it go
    // through the updater.
    bool task = false;  // answered later from the task runner
};

// Searched from the top by find_command, so the order has no effect on the result, but a repeated
// name would hide the later row. Lambdas here must capture nothing, since Body is a plain function
// pointer.
const Command kCommands[] = {
    {"apps_foreground_exe",
     [](CommandDeps &, const Json &) -> Result<Json> {
         // The inner pair makes this the object {"exe":null}, not an array.
         return Json{{"exe", nullptr}};
     }},
    {"apps_labels", [](CommandDeps &, const Json &) -> Result<Json> { return app_labels(); }},
    {"config_file_open",
     [](CommandDeps &, const Json &) -> Result<Json> { return done(open_path(display_path(config_path()))); }},
    {"config_get", [](CommandDeps &, const Json &) { return config_state(); }},
    {"config_set", config_set_command},
    {"engine_retry", engine_retry},
    {"engine_status",
     [](CommandDeps & deps, const Json &) -> Result<Json> {
         return engine_status(deps.engine, deps.download, models_dir());
     }},
    {"enhance_modes_list", [](CommandDeps &, const Json &) -> Result<Json> { return enhance_modes(); }},
    {"gpu_name", [](CommandDeps &, const Json &) -> Result<Json> { return Json(nullptr); }},
    {"history_copy", history_copy},
    {"history_paste_again", history_paste_again},
    {"history_set_query", history_set_query},
    {"history_state", [](CommandDeps & deps, const Json &) { return view_reply(history_view(deps.shell)); }},
    {"hotkey_capture", hotkey_capture},
    {"probe_all", probe_all},
    {"probe_text", [](CommandDeps &, const Json &) -> Result<Json> { return Json(std::string(kProbeText)); }},
    {"read_back",
     [](CommandDeps & deps, const Json &) -> Result<Json> {
         auto text = deps.host.clipboard_read();
         if (!text) return Error{text.error()};
         return Json(*text);
     }},
    {"set_method", set_method},
    {"settings_state_get",
     [](CommandDeps & deps, const Json &) { return settings_state(deps.engine, deps.host.input_paths()); }},
    {"startup_folder_open", startup_folder_open},
    {"stats_import", stats_import_command},
    {"stats_state",
     [](CommandDeps & deps, const Json &) -> Result<Json> {
         auto view = load_stats_view(deps.shell);
         if (!view) return Error{view.error()};
         return stats_view_json(*view);
     }},
    {"update_check", [](CommandDeps & deps, const Json &) { return deps.updater.check(); }, true},
    {"update_current",
     [](CommandDeps &, const Json &) -> Result<Json> { return Json(std::string(kApplicationVersion)); }},
    {"update_install", [](CommandDeps & deps, const Json &) { return update_install(deps.updater, deps.shell); }, true},
    {"window_frame_set", window_frame_set},
};

// The pointer refers into the constant table and stays valid after the call; null means no such
// command.
const Command * find_command(std::string_view name) {
    for (const Command & command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

bool CommandDispatcher::operator()(CommandCall & call) {
    const Command * command = find_command(call.name);
    // The reply has not been moved or called yet, so the caller can still answer the call itself.
    if (!command) return false;
    if (command->task) {
        // The closure may run after this call has returned, so it takes its own copy of the
        // dependencies and moves the reply in. It is mutable because the body takes the
        // dependencies by non-const reference.
        deps_.tasks.run([deps = deps_, body = command->body, reply = std::move(call.reply)]() mutable {
            // Task bodies get an empty object and not the call's arguments. The present two ignore
            // them; one that reads arguments would need them captured here as well.
            reply(body(deps, Json::object()));
        });
        return true;
    }
    // The reply is called before this returns, so a slow body on this path holds up the caller.
    call.reply(command->body(deps_, call.args));
    return true;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    // The views point at the table's string literals, so they outlive the returned vector.
    for (const Command & command : kCommands) names.push_back(command.name);
    return names;
}

}  // namespace quorvel
