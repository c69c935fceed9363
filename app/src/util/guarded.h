// A value behind a lock of its own. A holder that leaves through an exception breaks the lock for
// good: every later access is refused, so a half-written value is never read.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded &) = delete;
    Guarded & operator=(const Guarded &) = delete;

    // Calls fn(T &) under the lock; false (fn not called) when the lock is broken.
    template <class F>
    bool update(F && fn) {
        std::lock_guard lock(mutex_);
        if (broken_) return false;
        try {
            std::forward<F>(fn)(value_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return true;
    }

    // A copy of the value; nothing when the lock is broken.
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        if (broken_) return std::nullopt;
        return value_;
    }

    // Replaces the value; false when the lock is broken.
    bool set(T value) {
        return update([&](T & v) { v = std::move(value); });
    }

    // Replaces the value and hands back the previous one, so that it is released outside the
    // lock; nothing when the lock is broken.
    std::optional<T> exchange(T value) {
        std::optional<T> previous;
        update([&](T & v) { previous = std::exchange(v, std::move(value)); });
        return previous;
    }

  private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    T value_{};
};

}  // namespace quorvel
