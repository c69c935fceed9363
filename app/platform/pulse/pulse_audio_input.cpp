#include "pulse_audio_input.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <optional>
#include <string>
#include <utility>

#include "pulse_input_stream.h"
#include "pulse_main_loop.h"

namespace quorvel {

// What the capture needs to know of a source.
struct PulseSource {
    std::string name;                        // the server's name, to connect to
    std::optional<std::string> description;  // what the user sees
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// The loop, the context and what the subscription keeps fresh; everything but `loop` is used under
// the loop's lock.
struct PulseConnection {
    std::shared_ptr<PulseMainLoop> loop;
    pa_context * context = nullptr;
    bool stale = true;  // the default source must be looked up again
    std::optional<PulseSource> source;

    ~PulseConnection() {
        PulseLock lock(*loop);
        drop_context();
    }

    void drop_context() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // With the lock held: a ready context, connecting anew when there is none or it failed.
    bool connect() {
        if (ready()) return true;
        drop_context();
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

    // With the lock held: the server's default source, looked up again after any change.
    std::optional<PulseSource> default_source() {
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
                    if (eol == 0 && info) {
                        PulseSource s{info->name, std::nullopt, info->sample_spec, info->channel_map};
                        if (info->description) s.description = info->description;
                        l.found = std::move(s);
                        // The sound of a sink played back is no microphone.
                        l.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    }
                    l.self->loop->signal();
                },
                &lookup));
        }
        if (!ready()) {
            stale = true;
            return std::nullopt;
        }
        source = lookup.monitor ? std::nullopt : std::move(lookup.found);
        return source;
    }
};

namespace {

// Formats the capture converts itself; for any other the server converts to 32-bit float.
InputConfig config_for(const pa_sample_spec & spec) {
    InputConfig config;
    config.channels = spec.channels;
    config.rate = spec.rate;
    if (spec.format == PA_SAMPLE_S16NE) {
        config.format = SampleFormat::I16;
    } else {
        config.format = SampleFormat::F32;
    }
    config.format_name =
        pa_sample_format_to_string(config.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE);
    return config;
}

class PulseDevice : public InputDevice {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, PulseSource source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    Result<std::string> name() override {
        if (!source_.description) return Error{"the source has no description"};
        return *source_.description;
    }

    Result<InputConfig> default_config() override {
        if (!pa_sample_spec_valid(&source_.spec)) return Error{"the source reports no valid sample spec"};
        return config_for(source_.spec);
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig & config, StreamCallbacks callbacks) override {
        PulseLock lock(*connection_->loop);
        if (!connection_->connect()) return Error{"no connection to the sound server"};
        return open_pulse_stream(connection_->loop, connection_->context, source_.name, source_.map, config,
                                 std::move(callbacks));
    }

  private:
    std::shared_ptr<PulseConnection> connection_;
    PulseSource source_;
};

}  // namespace

Result<std::unique_ptr<PulseAudioInput>> PulseAudioInput::create() {
    auto loop = PulseMainLoop::start();
    if (!loop) return Error{loop.error()};
    auto connection = std::make_shared<PulseConnection>();
    connection->loop = std::move(*loop);
    return std::unique_ptr<PulseAudioInput>(new PulseAudioInput(std::move(connection)));
}

PulseAudioInput::~PulseAudioInput() = default;

std::unique_ptr<InputDevice> PulseAudioInput::default_input() {
    std::optional<PulseSource> source;
    {
        PulseLock lock(*connection_->loop);
        source = connection_->default_source();
    }
    if (!source) return nullptr;
    return std::make_unique<PulseDevice>(connection_, std::move(*source));
}

}  // namespace quorvel
