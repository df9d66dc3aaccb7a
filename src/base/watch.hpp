#pragma once
// Latest-value channel: one slot holding the newest value and a version that
// grows with every publication. Receivers wait for a version newer than the
// one they saw and then see only the newest value.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async_wait.hpp"

namespace tavix {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  WaiterList waiters;
  T value{};
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 1;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers; false (value discarded) when
  // no receiver exists any more.
  bool publish(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      std::swap(state_->value, value);
      ++state_->version;
      state_->waiters.wake_all();
    }
    return true;  // the replaced value, now in `value`, is released outside the lock
  }

  // Closes the channel: receivers waiting for a newer version are told it is closed.
  void close() {
    if (!state_) return;
    // Taken out first: when no receiver is left this is the last reference,
    // and the state (with its mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.wake_all();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  // A copy starts with the same "seen" version as the original.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // Waits for a version newer than the last one seen: true when there is one,
  // false when the sender is gone and nothing newer will come.
  asio::awaitable<bool> changed() {
    auto& s = *state_;
    co_await wait_until(s.mutex, s.waiters, [&] { return s.version > seen_ || !s.sender_alive; });
    std::lock_guard lock(s.mutex);
    co_return s.version > seen_;
  }

  // The current value, marking its version as seen.
  T borrow_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch() {
  auto state = std::make_shared<detail::WatchState<T>>();
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace tavix
