/*
 * Opens a record stream and passes its audio, as typed samples, to the callbacks it was given.
 * Opening waits under the loop's lock until the server reports the stream ready or failed; play
 * and pause then take the lock themselves and wait for the server's answer. Audio and stream
 * failures arrive on the loop's thread, so the audio and error callbacks run there with the lock
 * held and hold up the loop while they work.
 */
#include "pulse_input_stream.h"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

// Audio is handed over about every 20 ms: often enough for the level and for Stop's short tail.
constexpr uint32_t kFragmentMs = 20;

class PulseInputStream : public InputStream {
  public:
    PulseInputStream(std::shared_ptr<PulseMainLoop> loop, InputConfig config, StreamCallbacks callbacks)
        : loop_(std::move(loop)), config_(std::move(config)), callbacks_(std::move(callbacks)) {}

    ~PulseInputStream() override {
        // Also runs when opening fails, with the caller already holding the lock; this works
        // because the threaded loop's lock is recursive.
        PulseLock lock(*loop_);
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // With the lock held.
    Status connect(pa_context * context, const std::string & source, const pa_channel_map & map) {
        context_ = context;
        const pa_sample_spec sample{config_.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE,
                                    config_.rate, static_cast<uint8_t>(config_.channels)};
        // With a null map libpulse uses its default layout for the channel count.
        const bool map_fits = map.channels == sample.channels && pa_channel_map_valid(&map);
        stream_ = pa_stream_new(context, "Dictation", &sample, map_fits ? &map : nullptr);
        if (!stream_) return Error{pa_strerror(pa_context_errno(context))};
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // the server's defaults, but for the fragment size
        // For 16-bit mono at 48000 Hz, 20 ms is 960 frames, so 1920 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &sample));
        // Without PA_STREAM_DONT_MOVE the server could move the stream to another source instead
        // of ending it; PA_STREAM_ADJUST_LATENCY lets the fragment size steer the source's own
        // latency.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            return Error{pa_strerror(pa_context_errno(context))};
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(state)) return Error{pa_strerror(pa_context_errno(context))};
            loop_->wait();
        }
    }

    Status play() override { return cork(false); }
    Status pause() override { return cork(true); }

  private:
    // Must not run on the loop's thread, which has to be free to deliver the answer being waited
    // for; so the stream's callbacks must not play or pause.
    Status cork(bool paused) {
        PulseLock lock(*loop_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            // The context may have no error set; code 0 would read as success, so a bad state is
            // reported instead.
            const int code = pa_context_errno(context_);
            return Error{pa_strerror(code ? code : PA_ERR_BADSTATE)};
        }
        struct Done {
            PulseMainLoop * loop;
            // Stays false if the request is cancelled or could not be sent, so both count as
            // failure.
            bool ok = false;
        } done{loop_.get()};
        loop_->wait_for(pa_stream_cork(
            stream_, paused ? 1 : 0,
            [](pa_stream *, int success, void * data) {
                auto & d = *static_cast<Done *>(data);
                d.ok = success != 0;
                d.loop->signal();
            },
            &done));
        if (!done.ok) return Error{pa_strerror(pa_context_errno(context_))};
        return {};
    }

    static void on_state(pa_stream * stream, void * data) {
        auto & self = *static_cast<PulseInputStream *>(data);
        self.loop_->signal();
        if (pa_stream_get_state(stream) != PA_STREAM_FAILED || self.failed_) return;
        self.failed_ = true;
        self.report(pa_strerror(pa_context_errno(self.context_)));
    }

    static void on_read(pa_stream * stream, size_t, void * data) {
        auto & self = *static_cast<PulseInputStream *>(data);
        const void * bytes = nullptr;
        size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &bytes, &size) < 0) {
                self.report(pa_strerror(pa_context_errno(self.context_)));
                return;
            }
            if (size == 0) break;
            if (bytes) self.deliver(bytes, size);  // no bytes: a hole, which carries no audio
            // A hole is dropped too, or the next peek would return it again; the bytes are valid
            // only until here.
            pa_stream_drop(stream);
        }
    }

    // The span points into the server's fragment when that is aligned for T, else into `aligned_`,
    // so it holds only until the fragment is dropped or the next call. A trailing part of a sample
    // is left out.
    template <class T>
    std::span<const T> samples_of(const void * bytes, size_t size) {
        const size_t count = size / sizeof(T);
        if (reinterpret_cast<uintptr_t>(bytes) % alignof(T) == 0) return {static_cast<const T *>(bytes), count};
        // Rounded up to whole floats: 3 samples of 16 bits are 6 bytes, so (6 + 3) / 4 = 2 floats.
        aligned_.resize((count * sizeof(T) + sizeof(float) - 1) / sizeof(float));
        std::memcpy(aligned_.data(), bytes, count * sizeof(T));
        return {reinterpret_cast<const T *>(aligned_.data()), count};
    }

    // No exception may unwind into the server's loop: one becomes a stream error instead.
    void deliver(const void * bytes, size_t size) {
        try {
            if (config_.format == SampleFormat::I16) {
                callbacks_.on_i16(samples_of<int16_t>(bytes, size));
            } else {
                callbacks_.on_f32(samples_of<float>(bytes, size));
            }
        } catch (const std::exception & e) {
            report(e.what());
        }
    }

    void report(const std::string & text) {
        // An exception from the error callback has nowhere left to go, so it is swallowed.
        try {
            callbacks_.on_error(text);
        } catch (...) {
        }
    }

    std::shared_ptr<PulseMainLoop> loop_;
    InputConfig config_;
    StreamCallbacks callbacks_;
    pa_context * context_ = nullptr;
    pa_stream * stream_ = nullptr;
    bool failed_ = false;
    std::vector<float> aligned_;
};

}  // namespace

Result<std::unique_ptr<InputStream>> open_pulse_stream(std::shared_ptr<PulseMainLoop> loop, pa_context * context,
                                                       const std::string & source, const pa_channel_map & map,
                                                       const InputConfig & config, StreamCallbacks callbacks) {
    auto stream = std::make_unique<PulseInputStream>(std::move(loop), config, std::move(callbacks));
    if (Status connected = stream->connect(context, source, map); !connected) return Error{connected.error()};
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace quorvel
