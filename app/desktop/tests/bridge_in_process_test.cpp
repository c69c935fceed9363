// The bridge in process, on real web views under the rig's X server: event targets, the latest
// state for a page loaded later, the order of calls and answers from other threads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge.h"
#include "gobject_ptr.h"
#include "page_scheme.h"

namespace quorvel {
namespace {

// Turns the main loop until `done` holds; false after the deadline.
bool spin_until(const std::function<bool()> & done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The deadline is checked only between calls of `done`, so a condition that itself waits, as
    // run_in_page does, can overrun it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Does not block when no event is pending, so the deadline is still checked on an idle
        // loop; the short sleep keeps the wait from using a full processor.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `body` as an async function in the page and answers its result as JSON.
std::string run_in_page(WebKitWebView * view, const std::string & body) {
    // Stays empty until the callback has run, which is what the wait below looks for. A script
    // that throws fills it too, with text starting "error: ".
    std::optional<std::string> result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject * source, GAsyncResult * res, gpointer data) {
            GError * error = nullptr;
            GObjectPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error));
            auto * out = static_cast<std::optional<std::string> *>(data);
            if (!value) {
                *out = std::string("error: ") + error->message;
                g_error_free(error);
                return;
            }
            // The answer is JSON text, so a string keeps its quotes: a page returning 'object' is
            // compared with "\"object\"". A value with no JSON form is reported as the bare word
            // undefined.
            GCharPtr json(jsc_value_to_json(value.get(), 0));
            *out = json ? json.get() : "undefined";
        },
        &result);
    // A timeout marks the test failed but does not stop it; the caller then gets "timeout" to
    // compare.
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << body;
    return result.value_or("timeout");
}

// Gives each test its own web context and bridge, with a default route that records each command's
// name and answers with that name. Tests get their pages through open(), which waits until the
// page has the bridge object, and may replace `route_` to answer differently.
class BridgeInProcess : public ::testing::Test {
  protected:
    // Runs before the first fixture is built, because the fixture's members already create web
    // objects.
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    WebKitWebView * open(const std::string & label, std::string_view page = "hub.html") {
        WebKitWebView * view = bridge_.create_view(label);
        GtkWidget * window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        windows_.push_back(window);
        webkit_web_view_load_uri(view, page_url(page).c_str());
        // Loading is asynchronous, so the page is asked again until the object exists. `typeof`
        // gives "undefined" for a missing object where using it would throw.
        EXPECT_TRUE(spin_until([&] { return run_in_page(view, "return typeof window.quorvel;") == "\"object\""; }));
        return view;
    }

    void TearDown() override {
        // Destroys the windows, and the views in them, while the bridge and the context still
        // exist.
        for (GtkWidget * window : windows_) gtk_widget_destroy(window);
    }

    std::vector<std::string> calls_;
    std::function<bool(CommandCall &)> route_ = [this](CommandCall & call) {
        calls_.push_back(call.name);
        call.reply(Json(call.name));
        return true;
    };
    // A context of its own: a context serves the scheme once, and each test has its bridge.
    GObjectPtr<WebKitWebContext> context_{webkit_web_context_new()};
    // Declared after `context_`, so it is built after the context and destroyed before it. The
    // lambda looks `route_` up at each call, which lets a test replace the route after
    // construction.
    Bridge bridge_{context_.get(), [this](CommandCall & call) { return route_(call); }};
    std::vector<GtkWidget *> windows_;
};

// Event 1 goes to the bar only and event 2 to both, so the bar must end with [1,2] and the hub
// with [2]. A leak to the hub would show there as an extra 1.
TEST_F(BridgeInProcess, SendsBarEventsToTheBarAlone) {
    WebKitWebView * hub = open(std::string(kMainLabel));
    WebKitWebView * bar = open(std::string(kBarLabel));
    const std::string listen = R"(window.got = []; window.quorvel.listen("ping", (p) => window.got.push(p.n));)";
    run_in_page(hub, listen);
    run_in_page(bar, listen);

    bridge_.emit("ping", Json{{"n", 1}}, EventTarget::bar_only);
    bridge_.emit("ping", Json{{"n", 2}}, EventTarget::every_window);
    // Delivery is asynchronous, so the test waits for both of the bar's events before comparing
    // contents.
    EXPECT_TRUE(spin_until([&] { return run_in_page(bar, "return window.got.length;") == "2"; }));
    EXPECT_EQ(run_in_page(bar, "return window.got;"), "[1,2]");
    EXPECT_EQ(run_in_page(hub, "return window.got;"), "[2]");
}

TEST_F(BridgeInProcess, PaintsTheLatestPhaseOnABarPageLoadedLater) {
    // As at start-up: the phases go out before the bar's page can listen.
    bridge_.emit_latest("bar-phase", Json{{"phase", "idle"}, {"text", nullptr}}, EventTarget::bar_only);
    // Replaces the idle phase sent just before, so the page opened next must show the error and
    // not the older state.
    bridge_.emit_latest("bar-phase", Json{{"phase", "error"}, {"text", "F9 is in use by another app"}},
                        EventTarget::bar_only);
    WebKitWebView * bar = open(std::string(kBarLabel), kBarPage);
    const std::string painted =
        R"(return [document.getElementById("pill").dataset.phase, document.getElementById("label").textContent];)";
    // open() waits only for the bridge object, and the page may paint later than that, hence the
    // polling.
    EXPECT_TRUE(spin_until([&] { return run_in_page(bar, painted) == R"(["error","F9 is in use by another app"])"; }))
        << run_in_page(bar, painted);

    // Once loaded, the page follows each phase as it comes.
    bridge_.emit_latest("bar-phase", Json{{"phase", "recording"}, {"text", nullptr}}, EventTarget::bar_only);
    // The event carries a null text, so "Listening" is wording the page itself supplies for the
    // recording phase.
    EXPECT_TRUE(spin_until([&] { return run_in_page(bar, painted) == R"(["recording","Listening"])"; }))
        << run_in_page(bar, painted);
}

TEST_F(BridgeInProcess, AnswersCallsInTheOrderTheyCame) {
    WebKitWebView * hub = open(std::string(kMainLabel));
    const std::string answers = run_in_page(hub, R"(
        return Promise.all(["one", "two", "three", "four"].map((name) => window.quorvel.invoke(name, {})));)");
    // Promise.all returns results in the order of its input, whatever order they were answered in.
    // This therefore shows that each call got its own answer; the order of arrival is checked
    // through `calls_` below.
    EXPECT_EQ(answers, R"(["one","two","three","four"])");
    // The page may make calls of its own while it loads.
    const std::vector<std::string> sent{"one", "two", "three", "four"};
    std::vector<std::string> ours;
    std::ranges::copy_if(calls_, std::back_inserter(ours),
                         [&](const std::string & name) { return std::ranges::find(sent, name) != sent.end(); });
    EXPECT_EQ(ours, sent);
}

TEST_F(BridgeInProcess, TakesAnswersFromOtherThreadsAndRefusals) {
    // Installed before the page opens, so calls the page makes while loading take this route as
    // well. Returning false leaves the refusal to the bridge.
    route_ = [](CommandCall & call) {
        if (call.name == "unknown") return false;
        if (call.name == "fails") {
            call.reply(Error{"it failed"});
        } else {
            // The reply and the arguments are copied because the thread outlasts this route, while
            // `call` is only a reference. The pause lets the route return before the answer is
            // sent.
            std::thread([reply = call.reply, args = call.args] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply(args);
            }).detach();
        }
        return true;
    };
    WebKitWebView * hub = open(std::string(kMainLabel));
    // Sends characters of two, three and four UTF-8 bytes out and back, so a conversion error in
    // either direction would change the text.
    EXPECT_EQ(run_in_page(hub, R"(return window.quorvel.invoke("later", {text: "café 日本語 🎤"});)"),
              R"({"text":"café 日本語 🎤"})");
    // The second handler returns the rejection value itself: the page receives the error as a
    // plain string.
    EXPECT_EQ(run_in_page(hub, R"(return window.quorvel.invoke("fails").then(() => "resolved", (e) => e);)"),
              R"("it failed")");
    EXPECT_EQ(run_in_page(hub, R"(return window.quorvel.invoke("unknown").then(() => "resolved", (e) => e);)"),
              R"("command unknown not found")");
    // The route would echo [1] and the promise would resolve, so this message shows that an array
    // is refused before the route's answer.
    EXPECT_EQ(run_in_page(hub, R"(return window.quorvel.invoke("later", [1]).then(() => "resolved", (e) => e);)"),
              R"("the arguments of later are not an object")");
}

}  // namespace
}  // namespace quorvel
