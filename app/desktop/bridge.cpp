/*
 * Connects the web views to the command router in both directions. A page's posted message goes
 * through on_message and handle to read_call and then the router, and the answer returns through a
 * shared PendingReply that may outlive the signal. Events go the other way: send turns them into
 * script arguments on the calling thread, then evaluates them on the main thread in the views that
 * match the target. The view list and the latest payloads are touched only there, which is why
 * they need no lock. Payloads kept by emit_latest are replayed when a page finishes loading.
 */
#include "bridge.h"

#include <atomic>
#include <cstdlib>
#include <format>
#include <memory>

#include "gobject_ptr.h"
#include "main_thread.h"
#include "page_scheme.h"
#include "util/log.h"

namespace quorvel {

namespace {

// The same name appears in the signal detail in create_view and as messageHandlers.quorvel in the
// script below; the three must change together or no call arrives.
constexpr const char * kHandler = "quorvel";

// Injected before a page's own scripts; only the app's own pages define the object. Replies come
// back as {ok, value} or {ok: false, error} so that a failure rejects with the bare error text.
constexpr const char * kBridgeScript = R"JS((() => {
  "use strict";
  if (window.quorvel || location.protocol !== "quorvel:") return;
  const port = window.webkit.messageHandlers.quorvel;
  const listeners = new Map();
  const invoke = (name, args = {}) =>
    port.postMessage({ name: String(name), args }).then((answer) =>
      answer.ok ? answer.value : Promise.reject(answer.error));
  const listen = (event, fn) => {
    const entry = (payload) => fn(payload);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return () => { listeners.get(event).delete(entry); };
  };
  const delivered = new Set();
  const dispatch = (event, payload) => {
    const fns = [...(listeners.get(event) || [])];
    if (fns.length > 0) delivered.add(event);
    for (const fn of fns) {
      try { fn(payload); } catch (error) { console.error(error); }
    }
  };
  // A state sent before the page could listen: its module scripts run only after the load is
  // reported, so it is delivered at the load event, unless a newer one has reached the page.
  const replay = (event, payload) => {
    const send = () => { if (!delivered.has(event)) dispatch(event, payload); };
    if (document.readyState === "complete") send(); else window.addEventListener("load", send, { once: true });
  };
  Object.defineProperty(window, "quorvel", { value: Object.freeze({ invoke, listen, dispatch, replay }) });
})();)JS";

// One page call's reply: answered once, on the main thread, whichever thread answers.
class PendingReply {
  public:
    // Takes its own references to the context and the reply, because a command may answer long
    // after the signal that delivered them has returned.
    PendingReply(JSCValue * message, WebKitScriptMessageReply * reply)
        : context_(ref_object(jsc_value_get_context(message))), reply_(webkit_script_message_reply_ref(reply)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply_); }
    PendingReply(const PendingReply &) = delete;
    PendingReply & operator=(const PendingReply &) = delete;

    // The first answer wins and later ones are dropped. A command that replies and then throws is
    // thus answered a second time by handle without effect.
    static void answer(const std::shared_ptr<PendingReply> & self, const Result<Json> & result) {
        if (self->answered_.exchange(true)) return;
        Json envelope = Json::object();
        envelope["ok"] = result.ok();
        if (result.ok()) {
            envelope["value"] = result.value();
        } else {
            envelope["error"] = result.error();
        }
        // The envelope becomes text on the answering thread, with invalid UTF-8 replaced instead
        // of throwing; JavaScriptCore and WebKit are used only once the main thread runs this. The
        // captured pointer keeps the context and the reply alive until then.
        run_on_main([self, json = envelope.dump(-1, ' ', false, Json::error_handler_t::replace)] {
            GObjectPtr<JSCValue> value(jsc_value_new_from_json(self->context_.get(), json.c_str()));
            webkit_script_message_reply_return_value(self->reply_, value.get());
        });
    }

  private:
    GObjectPtr<JSCContext> context_;
    WebKitScriptMessageReply * reply_;
    // Atomic since two threads may race to answer; it is set when an answer is accepted, before
    // the page receives it.
    std::atomic<bool> answered_{false};
};

// Checks the shape of a posted message. {"name": "config_get"} passes with empty arguments, while
// "args": null is present but not an object and is refused. The reply is left empty for handle to
// fill in.
Result<CommandCall> read_call(JSCValue * message) {
    GCharPtr json(jsc_value_to_json(message, 0));
    if (!json) return Error{"the call is not JSON"};
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and so fails the next check.
    const Json call = Json::parse(json.get(), nullptr, false);
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
        return Error{"the call names no command"};
    }
    CommandCall parsed{call["name"].get<std::string>(), call.value("args", Json::object()), {}};
    if (!parsed.args.is_object()) return Error{std::format("the arguments of {} are not an object", parsed.name)};
    return parsed;
}

}  // namespace

// The context is kept as a bare pointer, so it has to outlive the bridge, and the bridge in turn
// its views and queued events, which point back to it. The trace variable is looked up once, here.
Bridge::Bridge(WebKitWebContext * context, CommandRouter router)
    : context_(context), router_(std::move(router)), trace_events_(std::getenv("QUORVEL_TRACE_EVENTS") != nullptr) {
    register_page_scheme(context_);
}

// The handler and the script are set on the content manager before the view exists, so that the
// first page loaded already finds both.
WebKitWebView * Bridge::create_view(std::string label, bool controlled_by_automation) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler, nullptr);
    WebKitUserScript * script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    auto * view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               content.get(), "is-controlled-by-automation",
                                               controlled_by_automation ? TRUE : FALSE, nullptr));
    // The entry's address is handed to the signals below as their data. A list keeps that address
    // valid while other views come and go; a vector could move its elements.
    View & entry = views_.emplace_back(View{this, std::move(label), view, controlled_by_automation});
    g_signal_connect(content.get(), "script-message-with-reply-received::quorvel", G_CALLBACK(on_message), &entry);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
    // Drops the entry with its widget so that evaluate never visits a destroyed view. Entries are
    // matched by address, since nothing here keeps two views from sharing a label.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         auto * gone = static_cast<View *>(data);
                         gone->bridge->views_.remove_if([&](const View & v) { return &v == gone; });
                     }),
                     &entry);
    return view;
}

void Bridge::on_message(WebKitUserContentManager *, JSCValue * message, WebKitScriptMessageReply * reply,
                        gpointer view) {
    auto * entry = static_cast<View *>(view);
    entry->bridge->handle(*entry, message, reply);
}

void Bridge::handle(View & view, JSCValue * message, WebKitScriptMessageReply * reply) {
    // The view may have moved on to other content since the page posted; only the app's own
    // pages are answered.
    if (!is_app_page(webkit_web_view_get_uri(view.view))) {
        webkit_script_message_reply_return_error_message(reply, "refused: not a page of the app");
        return;
    }
    auto pending = std::make_shared<PendingReply>(message, reply);
    auto call = read_call(message);
    if (!call) {
        PendingReply::answer(pending, Error{call.error()});
        return;
    }
    // The closure shares ownership of the pending reply, so a command may store it and answer
    // later from another thread.
    call->reply = [pending](Result<Json> result) { PendingReply::answer(pending, result); };
    // Copied first because the router gets the call by mutable reference and may move the name
    // out, while the error texts below still need it.
    const std::string name = call->name;
    // Exceptions stop here, since this runs inside a GLib signal emission and must not unwind
    // through C frames.
    try {
        if (!router_(*call)) PendingReply::answer(pending, Error{std::format("command {} not found", name)});
    } catch (const std::exception & e) {
        log_line(std::format("[quorvel] command {} failed: {}", name, e.what()));
        PendingReply::answer(pending, Error{std::format("command {} failed: {}", name, e.what())});
    }
}

void Bridge::on_load_changed(WebKitWebView * web_view, WebKitLoadEvent event, gpointer view) {
    auto * entry = static_cast<View *>(view);
    const char * uri = webkit_web_view_get_uri(web_view);
    // An automated view takes its label from the page it shows. This happens at commit, before the
    // finished event, so that the replay below already selects by the new label: on the bar's page
    // it gets the events meant for the bar alone.
    if (event == WEBKIT_LOAD_COMMITTED && entry->automated) {
        entry->label = app_page_path(uri) == kBarPage ? kBarLabel : kMainLabel;
    }
    if (event != WEBKIT_LOAD_FINISHED || !is_app_page(uri)) return;
    // Replays follow the map's order, by event name, not the order in which the events were sent.
    for (const auto & [name, latest] : entry->bridge->latest_) {
        if (!reaches(*entry, latest.target)) continue;
        const std::string script = std::format("window.quorvel && window.quorvel.replay({});", latest.arguments);
        webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

gboolean Bridge::on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type,
                                  gpointer) {
    // A response decision is not a navigation decision, so the cast below would not fit it; FALSE
    // leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // New windows are never opened; a navigation away from the app's pages (a link, a dropped
    // file, a script) is refused so that no other content ever shares the bridge.
    WebKitNavigationAction * action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char * uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void Bridge::emit(std::string_view event, const Json & payload, EventTarget target) {
    send(event, payload, target, false);
}

void Bridge::emit_latest(std::string_view event, const Json & payload, EventTarget target) {
    send(event, payload, target, true);
}

// Builds the arguments as JavaScript source: the event x with the payload {"a":1} becomes "x",
// {"a":1}. Serialising before the hop to the main thread means the caller's payload need not
// outlive the call.
void Bridge::send(std::string_view event, const Json & payload, EventTarget target, bool keep_latest) {
    const Json name = std::string(event);
    const std::string payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto arguments = std::format("{}, {}", name.dump(-1, ' ', false, Json::error_handler_t::replace), payload_json);
    // Tests follow what the pages are told through the log; the level is too frequent to be worth it.
    if (trace_events_ && event != "bar-level") log_line(std::format("[event] {} {}", event, payload_json));
    // Storing and dispatching share one main-thread task, so a load that finishes is handled
    // either before both or after both. A page therefore gets the payload by dispatch, by replay
    // or by both, and the script's delivered set drops a replay that comes after a listener has
    // had the event.
    run_on_main([this, event = std::string(event), arguments = std::move(arguments), target, keep_latest] {
        if (keep_latest) latest_.insert_or_assign(event, Latest{target, arguments});
        evaluate(std::format("window.quorvel && window.quorvel.dispatch({});", arguments), target);
    });
}

bool Bridge::reaches(const View & view, EventTarget target) {
    return target == EventTarget::every_window || view.label == kBarLabel;
}

// The address is checked at each send because a view's content can change. Results are not
// collected, and the script's own guard makes it do nothing where the bridge object is not
// defined.
void Bridge::evaluate(const std::string & script, EventTarget target) {
    for (const View & v : views_) {
        if (!reaches(v, target) || !is_app_page(webkit_web_view_get_uri(v.view))) continue;
        webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace quorvel
