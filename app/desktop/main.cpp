// The program: builds the shared state, the windows and the page bridge, starts the background
// work and gives the main thread to the event loop until the user quits.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <memory>
#include <string_view>

#include "bar/bar_phases.h"
#include "bar_shape.h"
#include "bar_view.h"
#include "bridge.h"
#include "capture/capture_thread.h"
#include "util/app_version.h"
#include "commands/dispatcher.h"
#include "commands/thread_tasks.h"
#include "commands/updater.h"
#include "config/config_file.h"
#include "curl_download_net.h"
#include "desktop_command_host.h"
#include "desktop_shell.h"
#include "download/net_model_download.h"
#include "engine/engine_log.h"
#include "engine/loader.h"
#include "engine/wake_watcher.h"
#include "app_identity.h"
#include "history/history_import.h"
#include "hold/dictation_app.h"
#include "hold/hold_lifecycle.h"
#include "hold/injector.h"
#include "hotkey/hold_keys.h"
#include "input_path.h"
#include "key_sources.h"
#include "pulse_audio_input.h"
#include "session_input.h"
#include "spike.h"
#include "util/log.h"
#include "util/monotonic_clock.h"
#include "util/threads.h"
#include "windows.h"

namespace quorvel {

namespace {

// Kept for the life of the process and never destroyed: detached threads refer to it.
struct Program {
    Program(CaptureSender capture, session::SessionKind kind) : spike(std::move(capture)), session(std::move(kind)) {}

    Spike spike;
    CurlDownloadNet net;
    NetModelDownload download{net, spike.download};
    Updater updater{net, Updater::Options{}};
    RunningUpdater update_service{updater, kApplicationVersion};
    ThreadTaskRunner tasks;
    std::unique_ptr<EngineLoader> loader;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<DesktopShell> shell;
    std::unique_ptr<DesktopCommandHost> command_host;
    CommandRouter commands;  // over the shell and the key sources, which need the bridge first
    std::shared_ptr<BarView> bar_view;
    std::unique_ptr<BarShape> bar_shape;
    std::unique_ptr<BarPhases> bar;
    std::unique_ptr<ThreadCaptureChannel> capture;
    // The platform layer chooses how typing and the hot key reach the desktop.
    session::SessionKind session;
    std::unique_ptr<session::SessionInput> input = session::SessionInput::open(session);
    InputSystemInjector injector{*input};
    std::unique_ptr<DictationApp> dictation;
    std::unique_ptr<HoldLifecycle> holds;
    std::unique_ptr<KeySources> keys;
};

// QUORVEL_ENGINE_THREADS, a positive count, caps the engine's compute threads (tests on a shared,
// busy machine); otherwise the engine chooses at each dictation from the processors that are free.
int engine_threads() {
    const char * value = std::getenv("QUORVEL_ENGINE_THREADS");
    if (!value) return 0;
    const int threads = std::atoi(value);
    return threads > 0 ? threads : 0;
}

FunctionKey configured_hotkey(const AppConfig & config) {
    const Json & value = config.contains("hotkey") ? config["hotkey"] : Json("f9");
    if (!value.is_string()) return FunctionKey{9};
    const auto text = value.get<std::string>();
    if (auto key = parse_hotkey(text)) return *key;
    log_line(std::format("[hotkey] config hotkey {} is not f1..f24; using F9",
                         value.dump(-1, ' ', false, Json::error_handler_t::replace)));
    return FunctionKey{9};
}

// The one-time set-up once the windows exist and before the first command is served.
void setup(Program & program, GtkWidget * bar) {
    const AppConfig config = config_snapshot();

    const FunctionKey key = configured_hotkey(config);
    const bool toggle =
        config.contains("toggle_mode") && config["toggle_mode"].is_boolean() && config["toggle_mode"].get<bool>();
    log_line(std::format("[hotkey] {}, toggle_mode={}", key.name(), toggle));
    const Status registered = program.keys->shortcuts().register_key(key);
    program.spike.hotkey.set(HotkeyState{key, registered.ok()});
    program.shell->store_hold_keys(read_hold_keys(config));

    program.keys->start_modifier_tap();
    program.loader->request_load();
    start_wake_watcher(program.spike.engine);
    spawn_detached(first_run_import);

    if (bar) place_bar(bar);
    const uint64_t idle = program.bar->set_bar_phase(BarPhase::Idle);
    program.bar->spawn_bar_idle_timer(std::chrono::nanoseconds(0), idle);

    if (!registered) {
        const std::string name = key.name();
        log_line(
            std::format("[hotkey] register {} failed ({}): {} is in use by another app, probably another Quorvel "
                        "or an older Tamsik. Dictation is off until it is free; close the other one and restart "
                        "Quorvel, or pick another key in Settings.",
                        name, registered.error(), name));
        program.bar->set_bar_phase(BarPhase::Error, std::format("{} is in use by another app", name));
    }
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
    webkit_application_info_set_version(info, kApplicationVersionNumbers.major, kApplicationVersionNumbers.minor,
                                        kApplicationVersionNumbers.micro);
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
    // Before the engine's first call, so that none of its lines bypass the program's log.
    route_engine_log();
    // Before any window shows, so that an early interrupt still ends the loop as a quit.
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
    // The program takes no arguments but one for tests: a WebDriver session drives its pages.
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";

    // The microphone is opened on its own thread at once, paused until the first hold.
    auto [capture_tx, capture_rx] = capture_channel();
    auto audio = PulseAudioInput::create();
    if (!audio) {
        std::fprintf(stderr, "spawn capture thread: %s\n", audio.error().c_str());
        return 1;
    }
    spawn_capture_thread(std::move(capture_rx), std::move(*audio));

    // The desktop's portals fix a connection's app id at its first call: name the program first.
    session::SessionKind session = session::session_from_environment();
    session::identify_to_desktop(session);
    auto * program = new Program(std::move(capture_tx), std::move(session));
    EngineLoader::Hooks hooks;
    hooks.session_threads = engine_threads();
    hooks.show_error = [program](const std::string & sentence) {
        program->bar->set_bar_phase(BarPhase::Error, sentence);
    };
    hooks.error_cleared = [program] { program->bar->standing_error_changed(); };
    program->loader = std::make_unique<EngineLoader>(program->spike.engine, program->download, std::move(hooks));
    program->bridge = std::make_unique<Bridge>(webkit_web_context_get_default(),
                                               [program](CommandCall & call) { return program->commands(call); });
    program->shell = std::make_unique<DesktopShell>(program->spike, *program->bridge, *program->loader);
    program->bar_view = std::make_shared<BarView>(*program->bridge);
    program->bar = std::make_unique<BarPhases>(*program->bar_view, BarPhases::Hooks{.standing_error = [program] {
        return standing_load_error(program->spike.engine);
    }});
    program->capture = std::make_unique<ThreadCaptureChannel>(program->spike.capture_tx, program->bar_view);
    program->dictation.reset(new DictationApp{*program->shell, *program->capture, program->injector, *program->bar,
                                              program->spike.engine, program->spike.download, program->spike.method,
                                              monotonic_clock()});
    program->holds = std::make_unique<HoldLifecycle>(*program->dictation);
    program->keys = std::make_unique<KeySources>(*program->holds, program->session);
    program->shell->set_keys(*program->keys);
    program->command_host = std::make_unique<DesktopCommandHost>(
        program->spike, *program->input, program->spike.method, *program->bridge,
        [program]() -> Status {
            const bool released = program->spike.hotkey.update([program](HotkeyState & state) {
                if (state.registered) static_cast<void>(program->keys->shortcuts().unregister_key(state.code));
                state.registered = false;
            });
            if (!released) return Error{std::string(kPoisonedLock)};
            return {};
        },
        [program] {
            return InputPaths{program->input->wayland(), program->keys->hotkey_path(), program->input->state()};
        });
    program->commands =
        CommandDispatcher{CommandDeps{*program->shell, *program->command_host, program->update_service, program->tasks,
                                      program->spike.engine, program->spike.download, program->keys->capture_armed()}};

    GtkWidget * bar = nullptr;
    if (automation) {
        allow_automation(*program->bridge);
    } else {
        GtkWidget * hub = create_main_window(*program->bridge);
        quit_on_ctrl_q(hub);
        bar = create_bar_window(*program->bridge);
        program->bar_shape = std::make_unique<BarShape>(bar);
        program->bar_view->set_window(bar);
        program->command_host->set_windows({hub, bar});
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
