#pragma once
// One-shot reply channel: one value from one sender to one receiver. The
// receiver learns when the sender went away without answering, and the sender
// learns when nobody waits for the answer any more.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async_wait.hpp"

namespace tavix {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaiterList waiters;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  // Delivers the answer; false when the receiver is gone (the value is dropped).
  bool send(T value) && {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value = std::move(value);
    state->waiters.wake_all();
    return true;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The answer, or nullopt when the sender went away without one.
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *state_;
    co_await wait_until(s.mutex, s.waiters, [&] { return s.value.has_value() || !s.sender_alive; });
    std::lock_guard lock(s.mutex);
    co_return std::exchange(s.value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavix
