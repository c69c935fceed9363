/*
 * Keeps one context connected and caches the default source found through it. The calling thread
 * holds the loop's lock, starts a request and waits; the callbacks run on the loop's thread, fill
 * in the answer and wake it. The `stale` flag links the two sides: a reconnect or a change event
 * sets it, and the next lookup clears it and asks the server again.
 */
#include "pulse_connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <utility>

namespace quorvel {

PulseConnection::~PulseConnection() {
    // Released at the end of this body, before the members go, so the loop is not destroyed here
    // while its lock is held.
    PulseLock lock(*loop);
    drop_context();
}

void PulseConnection::drop_context() {
    if (!context) return;
    // Callbacks are removed first, as disconnecting itself changes the state and would fire them.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

bool PulseConnection::ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

bool PulseConnection::connect() {
    if (ready()) return true;
    drop_context();
    // Changes made while disconnected sent no event, so the cached source cannot be kept.
    stale = true;
    context = pa_context_new(loop->api(), "Quorvel");
    if (!context) return false;
    pa_context_set_state_callback(
        context, [](pa_context *, void * self) { PulseMainLoop::signal_cb(self); }, loop.get());
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        loop->wait();
    }
    pa_context_set_subscribe_callback(
        context,
        [](pa_context *, pa_subscription_event_type_t, uint32_t, void * self) {
            static_cast<PulseConnection *>(self)->stale = true;
        },
        this);
    loop->wait_for(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr));
    return true;
}

std::optional<PulseSource> PulseConnection::default_source() {
    if (!connect()) return std::nullopt;
    if (!stale) return source;
    // Cleared first: a change that arrives while looking is not lost.
    stale = false;
    struct Lookup {
        PulseConnection * self;
        std::string default_name;
        std::optional<PulseSource> found;
        bool monitor = false;
    } lookup{this, {}, {}, false};
    loop->wait_for(pa_context_get_server_info(
        context,
        [](pa_context *, const pa_server_info * info, void * data) {
            auto & l = *static_cast<Lookup *>(data);
            if (info && info->default_source_name) l.default_name = info->default_source_name;
            l.self->loop->signal();
        },
        &lookup));
    if (!lookup.default_name.empty()) {
        loop->wait_for(pa_context_get_source_info_by_name(
            context, lookup.default_name.c_str(),
            [](pa_context *, const pa_source_info * info, int eol, void * data) {
                auto & l = *static_cast<Lookup *>(data);
                // Called once with the source and once more with `eol` set and no info, so only
                // the first call fills `found`.
                if (eol == 0 && info) {
                    PulseSource s{info->name, std::nullopt, info->sample_spec, info->channel_map};
                    if (info->description) s.description = info->description;
                    l.found = std::move(s);
                    l.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                }
                l.self->loop->signal();
            },
            &lookup));
    }
    // A lost connection cancels the requests and leaves `lookup` incomplete, which must not be
    // cached as having no microphone.
    if (!ready()) {
        stale = true;
        return std::nullopt;
    }
    source = lookup.monitor ? std::nullopt : std::move(lookup.found);
    return source;
}

}  // namespace quorvel
