/*
 * Runs one awaitable on its own io_context, blocking the caller until it completes. It then
 * rethrows any exception the coroutine raised, or returns its value. The void overload does the
 * same without a value.
 */
#pragma once
// Runs a coroutine to completion on a private io_context and returns its value.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tavix::testing {

template <class T>
T run_coro(asio::awaitable<T> coro) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  // result is set whenever no exception was stored, so this is reached only after a normal
  // completion.
  return std::move(*result);
}

inline void run_coro(asio::awaitable<void> coro) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(coro), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace tavix::testing
