#pragma once

#include <mutex>
#include <utility>

namespace tavrix::base {

// A value and the mutex that guards it: the value is reachable only while the lock is held.
// Holders either run a function on the value (`with`) or keep a `Lock` across several steps,
// which is how a caller holds a piece of shared state across a blocking wait. Not re-entrant:
// a thread that holds the lock must not take it again. Neither copyable nor movable; share it
// through a std::shared_ptr when several owners need it.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The held lock and access to the value; releases the lock when it goes.
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Waits for the lock and keeps it until the returned object goes.
  [[nodiscard]] Lock lock() { return Lock(mutex_, value_); }

  // Runs `fn(value)` under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard guard(mutex_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

  // A copy of the value, taken under the lock.
  [[nodiscard]] T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  // Replaces the value under the lock; returns the old one.
  T replace(T value) {
    std::lock_guard guard(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace tavrix::base
