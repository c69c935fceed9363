/*
 * Turns the interleaved samples a stream delivers into mono floats and measures their loudness.
 * The three typed entry points differ only in how they scale a sample; the shared template
 * averages each frame, appends the result to the buffer and now and then sends a level. Nothing is
 * kept unless the shared recording flag is set, and a stream error is stored for the capture
 * thread to find.
 */
#include "capture/mic_input.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/log.h"

namespace quorvel {

MicInput::MicInput(std::shared_ptr<MicShared> shared, uint32_t channels, SteadyNow now)
    : shared_(std::move(shared)),
      channels_(std::max<uint32_t>(channels, 1)),
      now_(std::move(now)),
      last_level_(now_()) {}

void MicInput::on_input_f32(std::span<const float> samples) {
    on_input(samples, [](float s) { return s; });
}

void MicInput::on_input_i16(std::span<const int16_t> samples) {
    // Maps -32768 to -1.0, 0 to 0.0 and 32767 to just under 1.0.
    on_input(samples, [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

void MicInput::on_input_u16(std::span<const uint16_t> samples) {
    // Silence is 32768 in this format: 0 becomes -1.0, 32768 becomes 0.0 and 65535 just under 1.0.
    on_input(samples, [](uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; });
}

void MicInput::on_stream_error(const std::string & text) {
    log_line("[capture] stream error: " + text);
    std::lock_guard lock(shared_->error_mutex);
    shared_->stream_error = text;
}

template <class T, class Convert>
void MicInput::on_input(std::span<const T> samples, Convert convert) {
    if (!shared_->recording.load(std::memory_order_acquire)) return;
    // A trailing partial frame is still divided by the full channel count.
    std::vector<float> mono;
    // Rounds up to count a partial frame: 5 samples in 2 channels give (5 + 1) / 2 = 3 mono
    // samples.
    mono.reserve((samples.size() + channels_ - 1) / channels_);
    for (size_t i = 0; i < samples.size(); i += channels_) {
        const size_t end = std::min(samples.size(), i + channels_);
        float sum = 0.0f;
        for (size_t j = i; j < end; ++j) sum += convert(samples[j]);
        mono.push_back(sum / static_cast<float>(channels_));
    }
    {
        std::lock_guard lock(shared_->buffer_mutex);
        shared_->buffer.insert(shared_->buffer.end(), mono.begin(), mono.end());
    }
    // input_level divides by the sample count, so an empty buffer must not reach it.
    if (mono.empty()) return;
    const auto now = now_();
    if (now - last_level_ < kBarLevelInterval) return;
    last_level_ = now;
    const float level = input_level(mono);
    std::shared_ptr<BarEventTarget> target;
    {
        std::lock_guard lock(shared_->target_mutex);
        // The copied pointer keeps the target alive while the level is sent, and the send happens
        // outside the lock, so it cannot hold up a Start that sets a new target.
        target = shared_->level_target;
    }
    if (target) emit_bar_level(*target, level);
}

float input_level(std::span<const float> mono) {
    double sum = 0.0;
    for (float s : mono) sum += static_cast<double>(s) * s;
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(mono.size())));
    const float level = 8.0f * rms;
    // An RMS of 0.05 gives 0.4, and 0.125 or more gives 1. NaN needs its own test because
    // std::min(level, 1.0f) would return it.
    return std::isnan(level) ? 1.0f : std::min(level, 1.0f);
}

}  // namespace quorvel
