#pragma once
// Wakes every coroutine waiting on it. Used only on the endpoint's strand,
// where a waiter checks its condition and starts waiting in one step, so no
// wake-up is lost.

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tavix::transport::detail {

class Signal {
 public:
  template <class Executor>
  explicit Signal(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace tavix::transport::detail
