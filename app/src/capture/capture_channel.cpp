/*
 * Links any number of senders to one receiver through a shared state: a mutex, a condition
 * variable and a deque of commands. Senders are counted, so the receiver reports closing once the
 * count is zero and the queue is drained, while the receiver's own end is a flag that makes later
 * sends fail. A Stop carries a promise through the queue and its caller waits on the matching
 * future, so a Stop dropped from the queue wakes that caller with an exception, which becomes an
 * error text.
 */
#include "capture/capture_channel.h"

namespace quorvel {

CaptureSender::CaptureSender(std::shared_ptr<detail::CaptureChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

CaptureSender::CaptureSender(const CaptureSender & other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// The parameter is a copy or a moved sender that already holds its own count. Moving its state
// here leaves it empty, so its destructor takes nothing off, and self-assignment cannot bring the
// count to zero.
CaptureSender & CaptureSender::operator=(CaptureSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

CaptureSender::~CaptureSender() { release(); }

void CaptureSender::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // The last sender to go must wake a receiver that may be waiting without a limit; it then sees
    // the count at zero.
    state_->ready.notify_all();
    state_.reset();
}

bool CaptureSender::send(CaptureCommand command) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(command));
    }
    state_->ready.notify_one();
    return true;
}

CaptureReceiver::~CaptureReceiver() {
    if (!state_) return;
    // Declared before the lock, so it is destroyed after the unlock: the promises inside break,
    // and wake their waiters, without the mutex held.
    std::deque<CaptureCommand> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
}

CaptureReceiver::Received CaptureReceiver::receive(std::chrono::steady_clock::duration wait) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Tests now + wait > max without computing the sum, which could overflow. A wait of
    // duration::max() leaves 0 on the right, so a clock reading above zero means no limit.
    const bool unlimited = now.time_since_epoch() > Clock::duration::max() - wait;
    const auto deadline = unlimited ? Clock::time_point::max() : now + wait;
    std::unique_lock lock(state_->mutex);
    const auto has_news = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (unlimited) {
        state_->ready.wait(lock, has_news);
    } else if (!state_->ready.wait_until(lock, deadline, has_news)) {
        return Timeout{};
    }
    // The queue is looked at before closing is reported, so commands sent before the last sender
    // went are still delivered.
    if (state_->queue.empty()) return Closed{};
    CaptureCommand command = std::move(state_->queue.front());
    state_->queue.pop_front();
    return command;
}

std::pair<CaptureSender, CaptureReceiver> capture_channel() {
    auto state = std::make_shared<detail::CaptureChannelState>();
    return {CaptureSender(state), CaptureReceiver(state)};
}

void capture_start(const CaptureSender & sender, std::shared_ptr<BarEventTarget> bar) {
    (void)sender.send(CaptureCommand{CaptureCommand::Start{std::move(bar)}});
}

CaptureReply capture_send_stop(const CaptureSender & sender) {
    std::promise<Result<CapturedAudio>> reply;
    auto answer = reply.get_future();
    if (!sender.send(CaptureCommand{CaptureCommand::Stop{std::move(reply)}})) {
        // The first promise went with the refused command and its future is already broken; a new
        // one carries the more exact error.
        std::promise<Result<CapturedAudio>> gone;
        gone.set_value(Error{"capture thread is gone"});
        return gone.get_future();
    }
    return answer;
}

Result<CapturedAudio> await_capture(CaptureReply & reply) {
    try {
        return reply.get();
    } catch (const std::future_error &) {
        return Error{"capture thread dropped the reply"};
    }
}

Result<CapturedAudio> capture_stop(const CaptureSender & sender) {
    auto reply = capture_send_stop(sender);
    return await_capture(reply);
}

}  // namespace quorvel
