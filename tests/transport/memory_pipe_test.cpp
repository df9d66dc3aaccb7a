/*
 * Exercises the in-memory pipe from make_pipe, whose sender half offers write_all and finish and
 * whose receiver half offers read_exact and buffered. Most tests spawn a reader coroutine and a
 * writer coroutine on one io_context, so each side suspends until the other makes progress. The
 * tests check when a read is satisfied and what is left buffered. They also check which error a
 * waiting reader gets when the sender finishes or is dropped, and that writes fail once the
 * receiver is gone. The last test sends a large transfer through a small bounded pipe between two
 * threads.
 */
#include "transport/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "transport/run_coro.hpp"

namespace tavix::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_coro;

// The reader wants 6 bytes but only 2 arrive first, so it stays suspended until the second write;
// 2 + 5 = 7 bytes in total leaves 7 - 6 = 1 byte in the buffer.
TEST(MemoryPipe, ReaderWaitsForLaterWrites) {
  asio::io_context ctx;
  auto pipe = make_pipe();
  Bytes got(6);
  // Starts as a failure so the assertion below fails if the reading coroutine never finishes.
  Result<> read_result = fail("not run");
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { read_result = co_await pipe.receiver->read_exact(got); },
                 asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    const Bytes first{1, 2}, second{3, 4, 5, 6, 7};
    EXPECT_TRUE(co_await pipe.sender->write_all(first));
    EXPECT_TRUE(co_await pipe.sender->write_all(second));
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(read_result);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(pipe.receiver->buffered(), 1u);
}

TEST(MemoryPipe, EndOfStreamErrors) {
  struct Case {
    const char* name;
    bool finish;  // finish, or drop the sender without finishing
    std::string error;
  };
  // Both cases deliver 2 of the 4 requested bytes. A finished stream reports PIPE_PREMATURE_END,
  // while a sender destroyed without finishing reports PIPE_RESET.
  for (const Case& c : {Case{"finish", true, PIPE_PREMATURE_END}, Case{"dropped", false, PIPE_RESET}}) {
    asio::io_context ctx;
    auto pipe = make_pipe();
    Bytes got(4);
    Result<> read_result;
    Result<> after_end;
    // The reader is already waiting when the stream ends.
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      read_result = co_await pipe.receiver->read_exact(got);
      Bytes none;
      // Issued after the stream has already ended, to show that the ended state does not fail
      // reads of zero bytes.
      after_end = co_await pipe.receiver->read_exact(none);
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      const Bytes two{1, 2};
      EXPECT_TRUE(co_await pipe.sender->write_all(two));
      if (c.finish) {
        EXPECT_TRUE(co_await pipe.sender->finish());
      } else {
        pipe.sender.reset();
      }
    }, asio::detached);
    ctx.run();
    ASSERT_FALSE(read_result) << c.name;
    EXPECT_EQ(read_result.error().message(), c.error) << c.name;
    EXPECT_TRUE(after_end) << c.name;  // an empty read succeeds at once
  }
}

TEST(MemoryPipe, DataBeforeFinishIsStillDelivered) {
  auto pipe = make_pipe();
  auto r = run_coro([&]() -> asio::awaitable<Result<Bytes>> {
    const Bytes data{7, 8, 9};
    EXPECT_TRUE(co_await pipe.sender->write_all(data));
    EXPECT_TRUE(co_await pipe.sender->finish());
    // A write after finish must be refused, but the 3 bytes written before it must still be
    // readable below.
    auto late = co_await pipe.sender->write_all(data);
    EXPECT_FALSE(late);
    Bytes got(3);
    // Turns the Result<> error into the Result<Bytes> this coroutine returns.
    if (auto rr = co_await pipe.receiver->read_exact(got); !rr) co_return std::unexpected(rr.error());
    co_return got;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{7, 8, 9}));
}

TEST(MemoryPipe, WritesFailOnceReceiverIsGone) {
  asio::io_context ctx;
  // A capacity of 4 cannot hold the 10-byte write, so the writer fills the pipe and suspends.
  auto pipe = make_pipe(4);
  Result<> blocked_write;
  // The writer waits for room in a full pipe when the receiver goes away.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    const Bytes data(10, 1);
    blocked_write = co_await pipe.sender->write_all(data);
  }, asio::detached);
  // Posted after the writer was spawned, so the receiver is destroyed while that write is waiting
  // for room.
  asio::post(ctx, [&] { pipe.receiver.reset(); });
  ctx.run();
  ASSERT_FALSE(blocked_write);
  EXPECT_EQ(blocked_write.error().message(), PIPE_RECEIVER_CLOSED);

  // A fresh write after the receiver is gone fails with the same error instead of waiting.
  auto again = run_coro(pipe.sender->write_all(Bytes{1}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), PIPE_RECEIVER_CLOSED);
}

// A bounded pipe between two threads, each with its own io_context: every
// byte arrives once and in order.
TEST(MemoryPipe, BoundedPipeAcrossThreads) {
  // The 1 MiB buffer counts up modulo 256. Every 7th byte is overwritten with i >> 8, so whole
  // 256-byte blocks differ from each other and a dropped or repeated block would show. For
  // example, data[1001] becomes 1001 >> 8 = 3.
  Bytes data(1 << 20);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<std::uint8_t>(i >> 8);
  // The capacity of 1000 is smaller than both the 4093-byte writes and the 3001-byte reads, so
  // both sides must keep waiting on each other. Since none of these sizes divides another, chunk
  // boundaries keep shifting.
  auto pipe = make_pipe(1000);

  Result<> write_result, read_result;
  Bytes got;
  std::thread writer([&] {
    write_result = run_coro([&]() -> asio::awaitable<Result<>> {
      std::span<const std::uint8_t> rest(data);
      while (!rest.empty()) {
        // The last write is 1048576 - 256 * 4093 = 768 bytes.
        const std::size_t n = std::min<std::size_t>(rest.size(), 4093);
        if (auto r = co_await pipe.sender->write_all(rest.first(n)); !r) co_return r;
        rest = rest.subspan(n);
      }
      co_return co_await pipe.sender->finish();
    }());
  });
  read_result = run_coro([&]() -> asio::awaitable<Result<>> {
    Bytes chunk(3001);
    for (;;) {
      // The read size shrinks to what is still expected; the final read is 1048576 - 349 * 3001 =
      // 1227 bytes, and a size of zero ends the loop.
      chunk.resize(std::min<std::size_t>(3001, data.size() - got.size()));
      if (chunk.empty()) break;
      if (auto r = co_await pipe.receiver->read_exact(chunk); !r) co_return r;
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
    Bytes one(1);
    // Once every byte is in, one more byte must fail, because the writer finished the stream.
    auto end = co_await pipe.receiver->read_exact(one);
    EXPECT_FALSE(end);
    co_return Result<>{};
  }());
  writer.join();
  ASSERT_TRUE(write_result) << write_result.error().message();
  ASSERT_TRUE(read_result) << read_result.error().message();
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace tavix::transport
