/*
 * Runs the command dispatcher by command name and JSON arguments against fake shell, host, updater
 * and task objects, and compares its replies as text. The fixture builds these objects and one
 * dispatcher over them; tests set a field on a fake, send a command, then read the reply and what
 * the fakes recorded. Most commands answer before the dispatcher returns, while the update
 * commands answer only once the queued tasks are run, so there are separate helpers for the two
 * kinds. The last test needs no fixture and checks the real thread-based task runner.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "commands/thread_tasks.h"
#include "engine/model_files.h"
#include "history/history_view.h"
#include "support/fake_command_host.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/tracked_engine.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::write_bytes;

// Front and back of the refusal for a number that is not a valid delay. The number as JSON text
// goes between them, so 1.5 gives "number 1.5, expected a whole number...". The back part is also
// used for the refused string, which needs a different front.
const std::string kBadDelay = "invalid args `delaySecs` for command `probe_all`: invalid type: number ";
const std::string kDelayWanted = ", expected a whole number from 0 to 2^64 - 1";

// Members are built in the order they are declared, so those handed to the dispatcher stand above
// it and the shell stands above the host that takes it. googletest makes a new fixture for each
// test, so no state passes from one test to the next.
class DispatcherTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Only the path is formed here. Tests that write no file at this path run with no
    // configuration file at the start.
    fs::path config_ = dir_.path() / "config.json";
    test::ScopedEnv config_env_{"TAMSIK_CONFIG", config_.string()};
    test::ScopedEnv import_env_{"TAMSIK_IMPORT", std::nullopt};
    test::FakeShell shell_;
    test::FakeCommandHost host_{shell_};
    test::FakeUpdater updater_;
    test::QueuedTasks tasks_;
    EngineState engine_;
    DownloadProgress download_;
    // Shared with the dispatcher: hotkey_capture changes it and the tests read the result here.
    std::atomic<bool> armed_{false};
    CommandDispatcher dispatch_{CommandDeps{shell_, host_, updater_, tasks_, engine_, download_, armed_}};

    // The reply as JSON text, or "error: " and the error text; nothing when the call is not handled.
    std::optional<std::string> call(const std::string & name, const Json & args = Json::object()) {
        std::optional<std::string> answer;
        // The callback writes to a local of this function, so the answer has to come before the
        // function returns. Commands that answer later must go through start instead.
        CommandCall c{name, args, [&answer](Result<Json> r) {
                          EXPECT_FALSE(answer.has_value()) << "answered twice";
                          // A good reply is kept as JSON text, so a string keeps its quotes: an
                          // empty text is two quote characters, and null is the bare word null.
                          // Errors are raw text behind the prefix.
                          answer = r ? r->dump() : "error: " + r.error();
                      }};
        // An unhandled name must also leave the callback alone, so that whoever handles the call
        // next is the only one to answer it.
        if (!dispatch_(c)) {
            EXPECT_FALSE(answer.has_value());
            return std::nullopt;
        }
        EXPECT_TRUE(answer.has_value()) << name << " handled but not answered";
        return answer;
    }
    // Starts a call whose answer lands in `answer` whenever it comes.
    bool start(const std::string & name, std::optional<std::string> & answer) {
        // Clears an earlier reply, so that a test using the same variable twice cannot take the
        // first answer for the second.
        answer.reset();
        // The callback keeps a reference to the caller's variable, which must therefore live until
        // the queued task has run.
        CommandCall c{name, Json::object(),
                      [&answer](Result<Json> r) { answer = r ? r->dump() : "error: " + r.error(); }};
        return dispatch_(c);
    }
    // An unhandled call becomes an ordinary string that matches no expected reply, so the
    // comparison fails with readable text instead of touching an empty optional.
    std::string call_ok(const std::string & name, const Json & args = Json::object()) {
        return call(name, args).value_or("(not handled)");
    }
};

// The rows run in order on one dispatcher and later rows see what earlier ones changed. The
// closing read_back row depends on the history_copy row with the empty text, and the checks after
// the loop look at the state left by all rows together.
TEST_F(DispatcherTest, RouterTable) {
    // The expected settings when there is no configuration file and no engine. The path goes
    // through Json so that any character needing an escape is written as in the reply.
    const std::string settings = R"({"modelChoices":["parakeet"],"micName":"Default input","hasEngine":false,)"
                                 R"("configPath":)" +
                                 Json(config_.string()).dump() +
                                 R"(,"input":{"wayland":false,"hotkey":"x11","typing":"x11"}})";
    // Arguments are kept as text because the parser decides the kind of number:
    // 18446744073709551615 is 2^64 - 1 and fits, one more turns into the float
    // 1.8446744073709552e+19 and is refused, and 1e2 is refused as 100.0 although its value is
    // whole. The window_frame_set rows fix the order of checks: a missing text is reported before
    // a wrongly typed dark, and a bad caption before a bad text. They also show that spaces around
    // a colour and mixed case are accepted.
    const struct {
        std::string name;
        const char * args;
        std::string answer;
    } cases[] = {
        {"apps_foreground_exe", "{}", R"({"exe":null})"},
        {"apps_labels", R"({"x":1})", R"({"code.exe":"VS Code","slack.exe":"Slack","obsidian.exe":"Obsidian"})"},
        {"gpu_name", R"({"unknown":[1,2]})", "null"},
        {"probe_text", "{}",
         "\"tamsik spike ok \xe2\x80\x94 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x8e\xa4\""},
        {"update_current", "{}", "\"" QUORVEL_TEST_PROJECT_VERSION "\""},
        {"engine_status", "{}", R"({"hasEngine":false,"gpuCompiled":true})"},
        {"settings_state_get", "{}", settings},
        {"enhance_modes_list", "{}",
         R"([{"modeId":"off","label":"Off","blurb":"Leave the words as dictated. Nothing is rewritten."},)"
         R"({"modeId":"clean","label":"Clean up","blurb":"Light cleanup of punctuation, fillers, and false starts."},)"
         R"({"modeId":"email","label":"Email","blurb":"Shape the dictation into a professional email body."},)"
         R"({"modeId":"prompt","label":"AI prompt","blurb":"Turn the dictation into an instruction for a coding agent."}])"},
        {"engine_retry", "{}", "null"},
        {"set_method", R"({"method":"clipboard-paste"})", "null"},
        {"set_method", R"({"method":"Type-Text"})",
         "error: invalid args `method` for command `set_method`: unknown method \"Type-Text\", expected one of "
         "\"type-text\", \"type-keys\", \"clipboard-paste\", \"clipboard-only\""},
        {"set_method", "{}", "error: invalid args `method` for command `set_method`: missing required key method"},
        {"set_method", R"({"method":3})",
         "error: invalid args `method` for command `set_method`: invalid type: number 3, expected a string"},
        {"probe_all", R"({"delaySecs":0})", "null"},
        {"probe_all", R"({"delaySecs":18446744073709551615})", "null"},
        {"probe_all", R"({"delaySecs":1.5})", "error: " + kBadDelay + "1.5" + kDelayWanted},
        {"probe_all", R"({"delaySecs":-1})", "error: " + kBadDelay + "-1" + kDelayWanted},
        {"probe_all", R"({"delaySecs":1e2})", "error: " + kBadDelay + "100.0" + kDelayWanted},
        {"probe_all", R"({"delaySecs":18446744073709551616})",
         "error: " + kBadDelay + "1.8446744073709552e+19" + kDelayWanted},
        {"probe_all", R"({"delaySecs":"5"})",
         "error: invalid args `delaySecs` for command `probe_all`: invalid type: string \"5\"" + kDelayWanted},
        {"window_frame_set", "{}",
         "error: invalid args `caption` for command `window_frame_set`: missing required key caption"},
        {"window_frame_set", R"({"caption":"#000000","dark":"no"})",
         "error: invalid args `text` for command `window_frame_set`: missing required key text"},
        {"window_frame_set", R"({"caption":"#000000","text":"#ffffff","dark":"no"})",
         "error: invalid args `dark` for command `window_frame_set`: invalid type: string \"no\", expected a boolean"},
        {"window_frame_set", R"({"caption":" #A0b1C2 ","text":"#ffffff","dark":true})", "null"},
        {"window_frame_set", R"({"caption":"A0b1C2","text":"nope","dark":true})", "error: caption is not #RRGGBB"},
        {"window_frame_set", R"({"caption":"#A0b1C2","text":"#12345","dark":false})", "error: text is not #RRGGBB"},
        {"history_copy", R"({"text":""})", "null"},
        {"history_copy", R"({"text":null})",
         "error: invalid args `text` for command `history_copy`: invalid type: null, expected a string"},
        {"history_paste_again", R"({"text":""})", "null"},
        {"hotkey_capture", R"({"armed":1})",
         "error: invalid args `armed` for command `hotkey_capture`: invalid type: number 1, expected a boolean"},
        {"history_set_query", "{}",
         "error: invalid args `query` for command `history_set_query`: missing required key query"},
        {"config_set", R"({"patch":[1]})",
         "error: invalid args `patch` for command `config_set`: invalid type: array [1], expected an object"},
        {"config_set", "{}", "error: invalid args `patch` for command `config_set`: missing required key patch"},
        {"read_back", "{}", "\"\""},  // the empty text history_copy set
    };
    for (const auto & c : cases) {
        EXPECT_EQ(call_ok(c.name, Json::parse(c.args)), c.answer) << c.name << " " << c.args;
    }
    // Refused arguments ran no body.
    EXPECT_EQ(host_.method, "clipboard-paste");
    // Only the two accepted delays, the lowest and the highest of the range, reached the host. The
    // five refused ones left no trace.
    EXPECT_EQ(host_.probes, (std::vector<uint64_t>{0, 18446744073709551615ull}));
    EXPECT_TRUE(host_.pastes.empty());
    EXPECT_TRUE(host_.minimized.empty());  // an empty paste-again text leaves the window too
    // None of the commands in the table sends an event, whether it succeeds or is refused.
    EXPECT_TRUE(shell_.events.empty());
    EXPECT_EQ(host_.clipboard, "");
}

TEST_F(DispatcherTest, OnlyExactNamesAreHandled) {
    const auto names = command_names();
    // Adding or removing a command means changing this count. The set on the next line has the
    // same size only if no name is listed twice.
    EXPECT_EQ(names.size(), 26u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 26u);
    // Near misses: wrong case, a trailing space or newline, one letter short, one letter long,
    // empty, and a bare prefix. The arguments would be valid for set_method, so a loose match of
    // its name would run the body and show up in the host's calls.
    for (const std::string name : {"Gpu_name", "gpu_name ", "gpu_nam", "gpu_names", "", "set_method\n", "update"}) {
        EXPECT_EQ(call(name, Json::parse(R"({"method":"type-keys"})")), std::nullopt) << name;
    }
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(tasks_.queue.empty());
}

TEST_F(DispatcherTest, PasteAgainMinimisesThenPastesByTheStoredMethod) {
    EXPECT_EQ(call_ok("set_method", Json::parse(R"({"method":"type-keys"})")), "null");
    // Drops what set_method recorded, so the list below holds the calls of the paste alone.
    host_.calls.clear();
    EXPECT_EQ(call_ok("history_paste_again", Json::parse(R"({"text":"hello"})")), "null");
    // The order matters: the window is minimised first, then the method is read, then the paste
    // starts with that method.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"minimize_window", "current_method", "start_paste_again"}));
    EXPECT_EQ(host_.minimized, std::vector<std::string>{"main"});
    ASSERT_EQ(host_.pastes.size(), 1u);
    EXPECT_EQ(host_.pastes[0], std::make_pair(std::string("hello"), std::string("type-keys")));

    // With both the window and the lock broken, the paste reports the lock error. A missing window
    // is thus no error for history_paste_again, while window_frame_set below does refuse without
    // one.
    host_.windows.erase("main");
    host_.method_lock_broken = true;
    EXPECT_EQ(call_ok("history_paste_again", Json::parse(R"({"text":"again"})")),
              "error: poisoned lock: another task failed inside");
    // Both counts are still those of the first paste: there was no window to minimise, and the
    // failed method read stopped the command before the paste.
    EXPECT_EQ(host_.minimized.size(), 1u);
    EXPECT_EQ(host_.pastes.size(), 1u);
    EXPECT_EQ(call_ok("set_method", Json::parse(R"({"method":"type-text"})")),
              "error: poisoned lock: another task failed inside");
    EXPECT_EQ(call_ok("window_frame_set", Json::parse(R"({"caption":"#000000","text":"#ffffff","dark":true})")),
              "error: no main window");
}

TEST_F(DispatcherTest, ClipboardCommands) {
    // The raw string leaves the escape to the JSON parser, which turns it into the two UTF-8 bytes
    // C3 A9. The reply below carries these bytes as they are, not escaped again.
    EXPECT_EQ(call_ok("history_copy", Json::parse(R"({"text":"caf\u00e9"})")), "null");
    EXPECT_EQ(call_ok("read_back"), "\"caf\xc3\xa9\"");
    // One clipboard failure reaches both commands, but only history_copy puts its own words in
    // front of it.
    host_.clipboard_error = "no display";
    EXPECT_EQ(call_ok("history_copy", Json::parse(R"({"text":"x"})")), "error: copy failed: no display");
    EXPECT_EQ(call_ok("read_back"), "error: no display");
}

TEST_F(DispatcherTest, HotkeyCaptureFreesAndTakesBackTheKey) {
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":true})")), "null");
    EXPECT_TRUE(armed_.load());
    EXPECT_FALSE(host_.hotkey_registered);
    // Arming twice in a row is allowed and leaves the flag up.
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":true})")), "null");
    EXPECT_TRUE(armed_.load());

    // The wanted key is also marked as taken, so registering it again on disarm fails.
    shell_.hotkey = FunctionKey{10};
    shell_.taken = {FunctionKey{10}};
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":false})")),
              "error: hotkey F10 is in use by another app (already registered)");
    // The flag goes down even though the key could not be taken back, so a failed registration
    // does not leave capture armed.
    EXPECT_FALSE(armed_.load());
    shell_.taken.clear();
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":false})")), "null");
    // The failed attempt and the successful one are both recorded.
    EXPECT_EQ(shell_.registrations, (std::vector<FunctionKey>{FunctionKey{10}, FunctionKey{10}}));

    shell_.hotkey_lock_broken = true;
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":true})")),
              "error: poisoned lock: another task failed inside");
    EXPECT_EQ(call_ok("hotkey_capture", Json::parse(R"({"armed":false})")),
              "error: poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, HistoryQueryIsStoredAsTypedAndFiltersTheView) {
    // The history is read from the folder that holds the configuration file, one JSON object to a
    // line.
    write_bytes(dir_.path() / "history.jsonl", R"({"ts":"2024-03-05T10:00:00+01:00","text":"Hello there"})"
                                               "\n"
                                               R"({"ts":"2024-03-05T10:01:00+01:00","text":"goodbye"})"
                                               "\n");
    const std::string reply = call_ok("history_set_query", Json::parse(R"({"query":"  HELLO "})"));
    // The query is stored with its spaces and capitals. Matching ignores the case and the leading
    // spaces, so "  HELLO " finds "Hello there" and leaves out "goodbye".
    EXPECT_EQ(shell_.query, "  HELLO ");
    const Json view = Json::parse(reply);
    ASSERT_EQ(view["rows"].size(), 1u) << reply;
    EXPECT_EQ(view["rows"][0]["rawText"], "Hello there");
    // Reading the history afterwards gives the same view, since it uses the stored query.
    EXPECT_EQ(call_ok("history_state"), reply);

    shell_.query_lock_broken = true;
    EXPECT_EQ(call_ok("history_set_query", Json::parse(R"({"query":"x"})")),
              "error: poisoned lock: another task failed inside");
    EXPECT_EQ(call_ok("history_state"), "error: poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, StatsImportAnswersReportAndViewAndSendsTheHistory) {
    const std::string reply = call_ok("stats_import");
    const Json answer = Json::parse(reply);
    ASSERT_TRUE(answer.is_object()) << reply;
    // There is nothing to import here, yet the command succeeds with a report of zeros.
    EXPECT_EQ(answer["report"].dump(), R"({"files":0,"found":0,"imported":0,"duplicates":0})");
    EXPECT_EQ(answer["view"].dump(), call_ok("stats_state"));
    // The event is sent even when nothing was imported, and it carries the same view that
    // history_state answers.
    ASSERT_EQ(shell_.events.size(), 1u);
    EXPECT_EQ(shell_.events[0].first, "history-changed");
    EXPECT_EQ(shell_.events[0].second.dump(), call_ok("history_state"));
}

TEST_F(DispatcherTest, OpenCommandsShowTheConfigFileAndTheAutostartFolder) {
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir_.path() / "xdg").string());
    {
        // Each block has its own opener folder, so what is recorded belongs to the one command
        // called in it.
        const test::FakeOpener opener(dir_.path() / "opener1");
        // The path argument is ignored: the command opens the configuration file and nothing the
        // caller names.
        EXPECT_EQ(call_ok("config_file_open", Json::parse(R"({"path":"/etc/passwd"})")), "null");
        EXPECT_EQ(opener.opened(), config_.string() + "\n");
    }
    {
        const test::FakeOpener opener(dir_.path() / "opener2");
        EXPECT_EQ(call_ok("startup_folder_open"), "null");
        EXPECT_EQ(opener.opened(), (dir_.path() / "xdg" / "autostart").string() + "\n");
        // The folder did not exist before, so the command creates it before opening it.
        EXPECT_TRUE(fs::is_directory(dir_.path() / "xdg" / "autostart"));
    }
    // With PATH leading to an empty place, no opener program can be found. The autostart folder
    // exists by now, so "No such file or directory" is about the program, not the folder named in
    // the message.
    test::ScopedEnv no_opener("PATH", (dir_.path() / "nothing").string());
    EXPECT_EQ(call_ok("startup_folder_open"),
              "error: could not open " + (dir_.path() / "xdg" / "autostart").string() + ": No such file or directory");
}

TEST_F(DispatcherTest, FailedImportAnswersItsErrorAndSendsNothing) {
    // A folder in the place of the file makes reading it fail, which differs from the file being
    // absent. Only the start of the message is compared, because the reason after it comes from
    // elsewhere.
    fs::create_directory(dir_.path() / "stats.json");
    const std::string reply = call_ok("stats_import");
    EXPECT_EQ(reply.rfind("error: could not read " + (dir_.path() / "stats.json").string() + ": ", 0), 0u) << reply;
    EXPECT_TRUE(shell_.events.empty());
}

TEST_F(DispatcherTest, ConfigSetSendsTheEffectiveConfiguration) {
    // The reply is the whole configuration after the patch, not the patch alone. The event carries
    // the same JSON, and config_get has it under the key "config".
    const std::string reply = call_ok("config_set", Json::parse(R"({"patch":{"hud":false}})"));
    EXPECT_EQ(Json::parse(reply)["hud"], false);
    ASSERT_EQ(shell_.events.size(), 1u);
    EXPECT_EQ(shell_.events[0].first, "config-changed");
    EXPECT_EQ(shell_.events[0].second.dump(), reply);
    EXPECT_EQ(Json::parse(call_ok("config_get"))["config"].dump(), reply);
}

TEST_F(DispatcherTest, UnreadableConfigFailsItsReadersWithTheJsonError) {
    const std::string p = config_.string();
    // 1e400 is well-formed but larger than a double can hold (about 1.8e308), so the parser
    // refuses the whole file.
    write_bytes(config_, R"({"samplerate": 1e400})");
    EXPECT_EQ(call_ok("settings_state_get"), "error: " + p + " is not valid JSON: number overflow parsing '1e400'");
    EXPECT_EQ(call_ok("config_get"), "error: " + p + " is not valid JSON: number overflow parsing '1e400'");
    // The engine status does not depend on the configuration file and still answers.
    EXPECT_EQ(call_ok("engine_status"), R"({"hasEngine":false,"gpuCompiled":true})");
}

TEST_F(DispatcherTest, EngineStatusAndRetryFollowTheEngineState) {
    ASSERT_TRUE(engine_.load_error.set(std::string("The model could not be loaded.")));
    // Reported as 10 of 485425504, which comes out as the pair under "download" in the status.
    download_.report(10, 485425504);
    // The failure comes with the folder the loader puts the model file into and names in its sentence.
    const auto folder = models_dir();
    ASSERT_TRUE(folder);
    EXPECT_EQ(call_ok("engine_status"),
              R"({"hasEngine":false,"error":"The model could not be loaded.","modelsFolder":)" +
                  Json(folder->string()).dump() + R"(,"gpuCompiled":true,"download":[10,485425504]})");

    // A retry restarts the engine only when none is loaded and no load is under way. Here the load
    // has failed, so the count goes to 1; the two later retries, one during a load and one with an
    // engine present, answer null and leave it at 1.
    EXPECT_EQ(call_ok("engine_retry"), "null");
    EXPECT_EQ(shell_.engine_restarts, 1);
    engine_.loading.store(true);
    EXPECT_EQ(call_ok("engine_retry"), "null");
    EXPECT_EQ(shell_.engine_restarts, 1);
    engine_.loading.store(false);

    // Ends the download and clears the error, so that both keys leave the status below. With an
    // engine present, the status names the device and the file name of the model without its
    // folder.
    download_.finish();
    ASSERT_TRUE(engine_.load_error.set(std::nullopt));
    sornak_bind::test::TrackedArch arch;
    auto loaded = test::tracked_engine(arch, dir_.path());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(engine_.engine.set(loaded));
    EXPECT_EQ(call_ok("engine_status"), R"({"hasEngine":true,"device":"CPU","model":)" +
                                            Json(loaded->model_path.filename().string()).dump() +
                                            R"(,"gpuCompiled":true})");
    EXPECT_EQ(Json::parse(call_ok("settings_state_get"))["hasEngine"], true);
    EXPECT_EQ(call_ok("engine_retry"), "null");
    EXPECT_EQ(shell_.engine_restarts, 1);
}

// The Settings page reads the paths the platform layer chose, as it reports them at the time.
TEST_F(DispatcherTest, SettingsStateCarriesTheInputPaths) {
    host_.paths = InputPaths{true, "portal", "x11-refused"};
    EXPECT_EQ(Json::parse(call_ok("settings_state_get"))["input"],
              Json::parse(R"({"wayland":true,"hotkey":"portal","typing":"x11-refused"})"));
    // Only this field changes between the two calls, so a value kept from the first one would
    // still read "portal".
    host_.paths.hotkey = "x11-refused";
    EXPECT_EQ(Json::parse(call_ok("settings_state_get"))["input"]["hotkey"], "x11-refused");
}

TEST_F(DispatcherTest, UpdateCheckAnswersLater) {
    updater_.reply = Json::parse(R"({"current":"0.3.1","available":{"version":"0.4.0","notes":null}})");
    std::optional<std::string> answer;
    ASSERT_TRUE(start("update_check", answer));
    // The call has been accepted but its work is still in the queue; nothing is answered until
    // run_all.
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(call_ok("gpu_name"), "null");  // answered while the check waits
    tasks_.run_all();
    EXPECT_EQ(answer, R"({"current":"0.3.1","available":{"version":"0.4.0","notes":null}})");

    // An updater error becomes the reply's error word for word.
    updater_.reply = Error{
        "Quorvel couldn't reach the update server. Check your internet connection and try "
        "again. Quorvel 0.3.1 is still installed."};
    ASSERT_TRUE(start("update_check", answer));
    tasks_.run_all();
    EXPECT_EQ(answer,
              "error: Quorvel couldn't reach the update server. Check your internet connection and try "
              "again. Quorvel 0.3.1 is still installed.");
}

TEST_F(DispatcherTest, UpdateInstallAnswersLaterWithItsProgressSent) {
    std::optional<std::string> answer;
    // The last piece has no total, which must come out as null in its event rather than as a
    // missing key or a zero.
    updater_.pieces = {{10, 100}, {100, 100}, {5, std::nullopt}};
    ASSERT_TRUE(start("update_install", answer));
    EXPECT_TRUE(shell_.events.empty());
    EXPECT_EQ(call_ok("gpu_name"), "null");  // answered while the install runs
    tasks_.run_all();
    // The install ends in an error, yet the progress events sent before it remain: one for each of
    // the three pieces, in order.
    EXPECT_EQ(answer, "error: The update couldn't be installed (disk full). Quorvel 0.3.1 is still installed.");
    ASSERT_EQ(shell_.events.size(), 3u);
    EXPECT_EQ(shell_.events[0].first, "update-progress");
    EXPECT_EQ(shell_.events[0].second.dump(), R"({"got":10,"total":100})");
    EXPECT_EQ(shell_.events[2].second.dump(), R"({"got":5,"total":null})");
    EXPECT_EQ(updater_.installs, 1);
}

TEST(ThreadTaskRunnerTest, RunsEachTaskOffTheCallingThread) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> ran_on;
    ThreadTaskRunner tasks;
    for (int i = 0; i < 2; ++i) {
        tasks.run([&] {
            // The tasks may run at the same time and share the vector. Notifying while the lock is
            // held keeps the waiting test from going on, and destroying the condition variable,
            // before the call is done.
            std::lock_guard lock(mutex);
            ran_on.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so tasks that finished early are not missed. The
    // time limit turns a task that never runs into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ran_on.size() == 2; }));
    // Both ids are compared with the calling thread only; the two tasks may or may not share a
    // thread.
    EXPECT_NE(ran_on[0], std::this_thread::get_id());
    EXPECT_NE(ran_on[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace quorvel
