// The client's connection to the sound server: one context on the loop, made again when the
// server went away, and the server's default source, looked up again only after the subscription
// reported a change of the server or of a source.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/sample.h>

#include <memory>
#include <optional>
#include <string>

#include "pulse_main_loop.h"

namespace quorvel {

// What the capture needs to know of a source.
struct PulseSource {
    std::string name;                        // the server's name, to connect to
    std::optional<std::string> description;  // what the user sees
    pa_sample_spec sample{};
    pa_channel_map map{};
};

// Everything but `loop` is used under the loop's lock.
struct PulseConnection {
    explicit PulseConnection(std::shared_ptr<PulseMainLoop> main_loop) : loop(std::move(main_loop)) {}
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection & operator=(const PulseConnection &) = delete;

    // With the lock held: a ready context, connecting anew when there is none or it failed.
    bool connect();
    // With the lock held: the server's default source; nothing when there is none, it is the
    // monitor of a sink (the sound played back is no microphone) or the server cannot be reached.
    std::optional<PulseSource> default_source();

    std::shared_ptr<PulseMainLoop> loop;
    pa_context * context = nullptr;

  private:
    void drop_context();
    bool ready() const;

    bool stale = true;  // the default source must be looked up again
    std::optional<PulseSource> source;
};

}  // namespace quorvel
