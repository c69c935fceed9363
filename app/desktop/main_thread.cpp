/*
 * Hands a callable to GLib's default main context as a heap copy, which the destroy notify deletes
 * after its single run.
 */
#include "main_thread.h"

#include <glib.h>

namespace quorvel {

void run_on_main(std::function<void()> fn) {
    auto * task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

}  // namespace quorvel
