// The capture thread's command channel: an unbounded channel with many senders and one receiver,
// closed for the receiver once every sender is gone, and Stop's one-shot reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "capture/bar_level.h"
#include "util/result.h"

namespace quorvel {

// Stop's successful answer: mono samples in capture order at the stream's own rate.
struct CapturedAudio {
    std::vector<float> samples;
    uint32_t rate = 0;
};

struct CaptureCommand {
    struct Start {
        std::shared_ptr<BarEventTarget> bar;  // where "bar-level" goes while recording
    };
    struct Stop {
        std::promise<Result<CapturedAudio>> reply;
    };
    std::variant<Start, Stop> what;
};

namespace detail {
struct CaptureChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<CaptureCommand> queue;
    int senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

class CaptureSender {
  public:
    CaptureSender(const CaptureSender & other);
    CaptureSender(CaptureSender && other) noexcept : state_(std::move(other.state_)) {}
    CaptureSender & operator=(CaptureSender other) noexcept;
    ~CaptureSender();

    // False when the receiver is gone.
    bool send(CaptureCommand command) const;

  private:
    friend std::pair<CaptureSender, class CaptureReceiver> capture_channel();
    explicit CaptureSender(std::shared_ptr<detail::CaptureChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::CaptureChannelState> state_;
};

class CaptureReceiver {
  public:
    struct Timeout {};
    struct Closed {};
    using Received = std::variant<CaptureCommand, Timeout, Closed>;

    CaptureReceiver(CaptureReceiver &&) noexcept = default;
    CaptureReceiver & operator=(CaptureReceiver &&) = delete;
    // Commands still queued are dropped with their reply channels.
    ~CaptureReceiver();

    // The next command, or Timeout after `wait` (a wait whose deadline cannot be represented has
    // no limit), or Closed once the queue is empty and every sender is gone.
    Received receive(std::chrono::steady_clock::duration wait);

  private:
    friend std::pair<CaptureSender, CaptureReceiver> capture_channel();
    explicit CaptureReceiver(std::shared_ptr<detail::CaptureChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CaptureChannelState> state_;
};

std::pair<CaptureSender, CaptureReceiver> capture_channel();

// Sends Start; a failed send is ignored, and Start has no reply.
void capture_start(const CaptureSender & sender, std::shared_ptr<BarEventTarget> bar);

// The answer to one Stop: the audio, or the capture thread's error text.
using CaptureReply = std::future<Result<CapturedAudio>>;

// Sends Stop without waiting; a Stop that cannot be delivered answers "capture thread is gone".
CaptureReply capture_send_stop(const CaptureSender & sender);

// Waits, without a time limit, for the answer; one that the capture thread dropped unanswered is
// "capture thread dropped the reply".
Result<CapturedAudio> await_capture(CaptureReply & reply);

// Sends Stop and waits for the capture thread's answer.
Result<CapturedAudio> capture_stop(const CaptureSender & sender);

}  // namespace quorvel
