#pragma once
// Unbounded multi-producer queue. Sending never waits; the receiver either
// blocks (a plain thread) or drains what is there without waiting. Each side
// knows when the other is gone.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavix {

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Appends `value`; false (and the value is dropped) when the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // Blocks for the next value; nullopt once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // The next value if one is waiting, without blocking.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    std::optional<T> v;
    if (!state_->items.empty()) {
      v.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    return v;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace tavix
