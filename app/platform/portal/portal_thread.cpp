/*
 * Runs a GLib main context on a thread of its own and brings other threads' work into it as idle
 * sources. The loop begun in start() turns the context until stop_ is set; post() queues work,
 * run() queues it and waits, and wait() turns the same context from inside running work, so queued
 * work can run nested in it. start() comes first, since it creates the context.
 */
#include "portal_thread.h"

#include <future>
#include <memory>
#include <system_error>

namespace quorvel::portal {
namespace {

gboolean run_work(gpointer data) {
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<std::function<void()> *>(data); }

}  // namespace

PortalThread::~PortalThread() {
    // Not started, or start() failed and has already given the context back.
    if (!thread_.joinable()) return;
    stop_ = true;
    // An iteration blocked on an idle context would not see stop_ without this.
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
}

Status PortalThread::start(std::function<void()> body) {
    context_ = g_main_context_new();
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            // GDBus delivers signals to the context that is the thread's default when they are
            // subscribed.
            g_main_context_push_thread_default(context_);
            body();
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
    } catch (const std::system_error & e) {
        g_main_context_unref(context_);
        context_ = nullptr;
        return Error{e.what()};
    }
    return {};
}

void PortalThread::post(std::function<void()> work) {
    GSource * source = g_idle_source_new();
    // GLib calls free_work when the source goes, run or not, so dropped work is freed too.
    g_source_set_callback(source, run_work, new std::function<void()>(std::move(work)), free_work);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void PortalThread::run(const std::function<void()> & work) {
    // Waiting here for the thread's own queue would block the one thread that turns it.
    if (on_thread()) return work();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([&work, done] {
        work();
        done->set_value();
    });
    // A stopping thread drops its pending work; nobody waits for it then.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop_) return;
    }
}

bool PortalThread::wait(const std::function<bool()> & done, int limit_ms) {
    const gint64 deadline = limit_ms < 0 ? -1 : g_get_monotonic_time() + gint64{limit_ms} * 1000;
    GSource * timer = nullptr;
    if (limit_ms >= 0) {
        // Wakes the context at the deadline even when nothing else arrives.
        timer = g_timeout_source_new(static_cast<guint>(limit_ms));
        g_source_set_callback(
            timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
    }
    bool held = done();
    while (!held && !stop_ && (deadline < 0 || g_get_monotonic_time() < deadline)) {
        g_main_context_iteration(context_, TRUE);
        held = done();
    }
    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return held;
}

}  // namespace quorvel::portal
