#pragma once
// Lets coroutines wait for a condition that another thread makes true. The
// owner of the condition keeps a WaiterList under its own mutex; `wait_until`
// parks the coroutine's completion handler there until `wake_all`.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tavix {

class WaiterList {
 public:
  // Resumes every parked waiter on its own executor. Call with the owner's mutex held.
  void wake_all() {
    for (auto& w : waiters_) w->resume();
    waiters_.clear();
  }

  template <class Handler>
  void park(Handler&& handler) {
    waiters_.push_back(std::make_unique<Parked<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Parked final : Waiter {
    explicit Parked(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// Suspends until `ready()` holds, checking it under `mutex`; `waiters` must be
// woken (under the same mutex) whenever `ready()` may have become true.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, WaiterList& waiters, Ready ready) {
  for (;;) {
    bool done = false;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          std::unique_lock lock(mutex);
          if (ready()) {
            done = true;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          } else {
            waiters.park(std::move(handler));
          }
        },
        asio::use_awaitable);
    if (done) co_return;
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
}

}  // namespace tavix
