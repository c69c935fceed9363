// The page bridge: pages of the app's own scheme get `window.quorvel` with invoke(name, args),
// which resolves to the command's reply or rejects with its error text, and listen(event, fn),
// which returns the function that ends the subscription. Calls reach the command router on the
// main thread in arrival order; events reach the pages by a dispatch call evaluated in them.
// Any other content is refused: it is neither loaded nor answered nor sent events.
#pragma once

#include <webkit2/webkit2.h>

#include <list>
#include <map>
#include <string>
#include <string_view>

#include "shell/command.h"
#include "util/json.h"

namespace quorvel {

enum class EventTarget { every_window, bar_only };

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kBarLabel = "bar";
inline constexpr std::string_view kBarPage = "bar.html";

class Bridge {
  public:
    // Serves the page bundle on the context and sends every call to `router`.
    Bridge(WebKitWebContext * context, CommandRouter router);
    Bridge(const Bridge &) = delete;
    Bridge & operator=(const Bridge &) = delete;

    // A new web view for the window labelled `label`, its pages given the bridge. The caller
    // packs it into a window, which owns it. A view the WebDriver drives stands for the window
    // whose page it shows: the bar on the bar's page, the hub on any other.
    WebKitWebView * create_view(std::string label, bool controlled_by_automation = false);

    // Sends the event to the pages of the target windows; callable from any thread.
    void emit(std::string_view event, const Json & payload, EventTarget target);

    // As emit, for an event that states how things are: a page of the target windows that
    // finishes loading later is sent its latest payload, which it could not listen to before.
    void emit_latest(std::string_view event, const Json & payload, EventTarget target);

    WebKitWebContext * context() const { return context_; }

  private:
    struct View {
        Bridge * bridge;
        std::string label;
        WebKitWebView * view;
        bool automated;
    };
    struct Latest {
        EventTarget target;
        std::string arguments;  // the event's name and payload, as the page's dispatch takes them
    };

    static void on_message(WebKitUserContentManager *, JSCValue * message, WebKitScriptMessageReply * reply,
                           gpointer view);
    static void on_load_changed(WebKitWebView * web_view, WebKitLoadEvent event, gpointer view);
    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type,
                                     gpointer);
    void handle(View & view, JSCValue * message, WebKitScriptMessageReply * reply);
    void send(std::string_view event, const Json & payload, EventTarget target, bool keep_latest);
    void evaluate(const std::string & script, EventTarget target);
    static bool reaches(const View & view, EventTarget target);

    WebKitWebContext * context_;
    CommandRouter router_;
    bool trace_events_;      // QUORVEL_TRACE_EVENTS set: every event but the level is logged
    std::list<View> views_;  // main thread only
    std::map<std::string, Latest, std::less<>> latest_;  // by event; main thread only
};

}  // namespace quorvel
