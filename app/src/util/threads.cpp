/*
 * Both starters give the body to a std::thread and detach it at once; they differ in what a failed
 * start does: one aborts the process, the other returns an Error.
 */
#include "util/threads.h"

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace quorvel {

void spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error & e) {
        log_line(std::string("failed to spawn thread: ") + e.what());
        std::abort();
    }
}

Status spawn_detached_named(std::string_view name, std::function<void()> body) {
    try {
        std::thread thread([name = std::string(name), body = std::move(body)] {
            // Set from inside the thread before the body runs, so the body's work already happens
            // under the name.
            pthread_setname_np(pthread_self(), name.c_str());
            body();
        });
        thread.detach();
    } catch (const std::system_error & e) {
        return Error{e.what()};
    }
    return {};
}

}  // namespace quorvel
