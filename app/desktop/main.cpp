// The program: builds the shared state, the windows and the page bridge, starts the background
// work and gives the main thread to the event loop until the user quits.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <format>
#include <memory>
#include <string_view>

#include "bridge.h"
#include "commands.h"
#include "config/config_file.h"
#include "curl_download_net.h"
#include "desktop_shell.h"
#include "download/net_model_download.h"
#include "engine/loader.h"
#include "engine/wake_watcher.h"
#include "history/history_import.h"
#include "hotkey/hold_keys.h"
#include "spike.h"
#include "util/log.h"
#include "util/threads.h"
#include "windows.h"

namespace quorvel {

namespace {

// Kept for the life of the process and never destroyed: detached threads refer to it.
struct Program {
    Spike spike;
    Pending pending;
    CurlDownloadNet net;
    NetModelDownload download{net, spike.download};
    std::unique_ptr<EngineLoader> loader;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<DesktopShell> shell;
    CommandRouter commands;  // over the shell, which needs the bridge first
};

// Tells the bar's page the phase and shows the bar; the full phase rules (idle timer, hud
// settings) take this place once they exist.
void show_bar_phase(Program & program, std::string_view phase, const std::optional<std::string> & text) {
    program.spike.bar_generation.update([](uint64_t & generation) { ++generation; });
    AppConfig payload = AppConfig::object();
    payload["phase"] = phase;
    payload["text"] = text ? AppConfig(*text) : AppConfig(nullptr);
    program.shell->emit_to_bar("bar-phase", payload);
    program.shell->show_bar(true);
}

FunctionKey configured_hotkey(const AppConfig & config) {
    const AppConfig & value = config.contains("hotkey") ? config["hotkey"] : AppConfig("f9");
    if (!value.is_string()) return FunctionKey{9};
    const auto text = value.get<std::string>();
    if (auto key = parse_hotkey(text)) return *key;
    log_line(std::format("[hotkey] config hotkey {} is not f1..f24; using F9",
                         value.dump(-1, ' ', false, AppConfig::error_handler_t::replace)));
    return FunctionKey{9};
}

// The one-time set-up once the windows exist and before the first command is served.
void setup(Program & program, GtkWidget * bar) {
    const AppConfig config = config_snapshot();

    const FunctionKey key = configured_hotkey(config);
    const bool toggle =
        config.contains("toggle_mode") && config["toggle_mode"].is_boolean() && config["toggle_mode"].get<bool>();
    log_line(std::format("[hotkey] {}, toggle_mode={}", key.name(), toggle));
    static_cast<void>(program.shell->reregister_hotkey(key));
    program.shell->store_hold_keys(read_hold_keys(config));

    program.loader->request_load();
    start_wake_watcher(program.spike.engine);
    spawn_detached(first_run_import);

    if (bar) place_bar(bar);
    show_bar_phase(program, "idle", std::nullopt);
}

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

void quit_on_ctrl_q(GtkWidget * window) {
    GtkAccelGroup * accel = gtk_accel_group_new();
    gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(+[] { gtk_main_quit(); }), nullptr, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    g_object_unref(accel);
}

// A window the WebDriver asked for: a hub-like view with the bridge.
WebKitWebView * automation_view(WebKitAutomationSession *, gpointer bridge) {
    WebKitWebView * view = static_cast<Bridge *>(bridge)->create_view(std::string(kMainLabel), true);
    GtkWidget * window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 620);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Without this the driver waits forever when it closes the session.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_widget_show_all(window);
    return view;
}

void automation_started(WebKitWebContext *, WebKitAutomationSession * session, gpointer bridge) {
    WebKitApplicationInfo * info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 0, 3, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), bridge);
}

// WebDriver sessions (tests): the driver opens the windows and drives their pages.
void allow_automation(Bridge & bridge) {
    webkit_web_context_set_automation_allowed(bridge.context(), TRUE);
    g_signal_connect(bridge.context(), "automation-started", G_CALLBACK(automation_started), &bridge);
}

}  // namespace

int app_main(int argc, char ** argv) {
    g_set_prgname("quorvel");
    g_set_application_name("Quorvel");
    gtk_init(&argc, &argv);
    // Before any window shows, so that an early interrupt still ends the loop as a quit.
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
    // The program takes no arguments but one for tests: a WebDriver session drives its pages.
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";

    auto * program = new Program;
    EngineLoader::Hooks hooks;
    hooks.show_error = [program](const std::string & sentence) { show_bar_phase(*program, "error", sentence); };
    program->loader = std::make_unique<EngineLoader>(program->spike.engine, program->download, std::move(hooks));
    program->bridge = std::make_unique<Bridge>(webkit_web_context_get_default(),
                                               [program](CommandCall & call) { return program->commands(call); });
    program->shell = std::make_unique<DesktopShell>(program->spike, *program->bridge, *program->loader);
    program->commands = basic_commands(*program->shell);

    GtkWidget * bar = nullptr;
    if (automation) {
        allow_automation(*program->bridge);
    } else {
        GtkWidget * hub = create_main_window(*program->bridge);
        quit_on_ctrl_q(hub);
        bar = create_bar_window(*program->bridge);
        program->shell->set_bar(bar);
    }
    setup(*program, bar);

    gtk_main();

    // Worker threads are detached and may still run: the process ends here without tearing down
    // what they use.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace quorvel

int main(int argc, char ** argv) { return quorvel::app_main(argc, argv); }
