// What the capture thread shares with an open stream's callbacks, and the callbacks themselves:
// interleaved samples become mono floats in the capture buffer, and while recording the level of
// the latest buffer goes to the bar at most every 60 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/bar_level.h"

namespace quorvel {

// Each member has its own lock, and none is ever taken while another is held.
struct MicShared {
    std::mutex buffer_mutex;
    std::vector<float> buffer;

    std::mutex error_mutex;
    std::optional<std::string> stream_error;

    // Set before play and cleared before pause; the callbacks append only while it is set.
    std::atomic<bool> recording{false};

    std::mutex target_mutex;
    std::shared_ptr<BarEventTarget> level_target;

    std::optional<std::string> error() {
        std::lock_guard lock(error_mutex);
        return stream_error;
    }
};

inline constexpr std::chrono::milliseconds kBarLevelInterval{60};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// One per stream; its methods run on the audio system's thread.
class MicInput {
  public:
    MicInput(std::shared_ptr<MicShared> shared, uint32_t channels, SteadyNow now);

    void on_input_f32(std::span<const float> samples);
    void on_input_i16(std::span<const int16_t> samples);
    void on_input_u16(std::span<const uint16_t> samples);
    void on_stream_error(const std::string & text);

  private:
    template <class T, class Convert>
    void on_input(std::span<const T> samples, Convert convert);

    std::shared_ptr<MicShared> shared_;
    uint32_t channels_;
    SteadyNow now_;
    std::chrono::steady_clock::time_point last_level_;
};

// min(8 x RMS, 1); a result that is not a number counts as 1.
float input_level(std::span<const float> mono);

}  // namespace quorvel
