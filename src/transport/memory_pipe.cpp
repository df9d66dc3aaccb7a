/*
 * Implements in-memory byte streams behind the SendStream and RecvStream interfaces. A pipe's
 * sender and receiver share one PipeState through a shared_ptr. Its mutex guards a byte buffer
 * that the sender appends to and the receiver consumes from `head`. Coroutines that cannot make
 * progress wait on one of two waiter lists, and each side wakes the other's list whenever data,
 * room, the end or a departure changes. BytesRecvStream and CollectingSendStream each keep their
 * bytes to themselves and take no lock.
 */
#include "transport/memory_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/async_wait.hpp"

namespace tavix::transport {

// Holds all of a pipe's shared state, and every field is read or written only under `mutex`. Bytes
// before `head` have already been read and are kept only until the buffer is compacted.
struct PipeState {
  std::mutex mutex;
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;  // first unread byte of `buffer`
  // A value of 0 means unbounded: write_all then never waits for room.
  std::size_t capacity = 0;
  bool finished = false;
  // This is set only when the sender is destroyed before finish(), which is how the receiver tells
  // a reset apart from a normal end.
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterList reader;  // woken when data, the end or a reset arrives
  WaiterList writer;  // woken when room frees up or the receiver goes

  std::size_t buffered() const { return buffer.size() - head; }
};

PipeSender::PipeSender(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

PipeSender::~PipeSender() {
  std::lock_guard lock(state_->mutex);
  // Once finish() has run, dropping the sender is a normal end, and readers report a premature end
  // only if they still need bytes.
  if (!state_->finished) state_->sender_gone = true;
  // Any waiting reader is woken so it can re-check and stop waiting.
  state_->reader.wake_all();
}

asio::awaitable<Result<>> PipeSender::write_all(std::span<const std::uint8_t> data) {
  PipeState& st = *state_;
  for (;;) {
    {
      std::lock_guard lock(st.mutex);
      // A departed receiver is reported before finish(), so writing to an abandoned pipe always
      // reports the receiver closed.
      if (st.receiver_gone) co_return fail(PIPE_RECEIVER_CLOSED);
      if (st.finished) co_return fail(PIPE_FINISHED);
      std::size_t room = data.size();
      // `room` is what still fits. With capacity 10, 7 bytes buffered and 5 to write, room is 3,
      // and the other 2 wait. The inner min keeps the subtraction from wrapping if more than
      // capacity is buffered.
      if (st.capacity > 0) room = std::min(room, st.capacity - std::min(st.capacity, st.buffered()));
      if (room > 0) {
        st.buffer.insert(st.buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
        data = data.subspan(room);
        // Readers are woken after each partial write, so they can drain the pipe and make room for
        // the rest.
        st.reader.wake_all();
      }
      if (data.empty()) co_return Result<>{};
    }
    // The lock scope has ended before this wait. Each condition in the predicate lets the loop
    // make progress: a gone receiver fails on the next pass, and the other two mean there is room.
    co_await wait_until(st.mutex, st.writer, [&st] {
      return st.receiver_gone || st.capacity == 0 || st.buffered() < st.capacity;
    });
  }
}

asio::awaitable<Result<>> PipeSender::finish() {
  std::lock_guard lock(state_->mutex);
  // A second finish() succeeds again. Only a departed receiver makes it fail.
  if (state_->receiver_gone) co_return fail(PIPE_RECEIVER_CLOSED);
  state_->finished = true;
  state_->reader.wake_all();
  co_return Result<>{};
}

PipeReceiver::PipeReceiver(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

PipeReceiver::~PipeReceiver() {
  std::lock_guard lock(state_->mutex);
  // Buffered bytes are dropped as well, because nobody can read them any more. Waiting writers
  // wake and fail with PIPE_RECEIVER_CLOSED.
  state_->receiver_gone = true;
  state_->buffer.clear();
  state_->head = 0;
  state_->writer.wake_all();
}

asio::awaitable<Result<>> PipeReceiver::read_exact(std::span<std::uint8_t> out) {
  PipeState& st = *state_;
  for (;;) {
    {
      std::lock_guard lock(st.mutex);
      // Whatever is buffered is taken now, even if it is not enough. The rest is awaited.
      const std::size_t take = std::min(out.size(), st.buffered());
      if (take > 0) {
        std::memcpy(out.data(), st.buffer.data() + st.head, take);
        st.head += take;
        out = out.subspan(take);
        // Drop consumed bytes once they make up most of the buffer.
        if (st.head == st.buffer.size()) {
          st.buffer.clear();
          st.head = 0;
        } else if (st.head > 65'536 && st.head * 2 > st.buffer.size()) {
          st.buffer.erase(st.buffer.begin(), st.buffer.begin() + static_cast<std::ptrdiff_t>(st.head));
          st.head = 0;
        }
        // Reading freed room, so writers blocked on capacity are woken.
        st.writer.wake_all();
      }
      // Buffered bytes are always delivered before an end or a reset is reported. The errors come
      // only once the buffer is empty and `out` is still unfilled.
      if (out.empty()) co_return Result<>{};
      if (st.finished) co_return fail(PIPE_PREMATURE_END);
      if (st.sender_gone) co_return fail(PIPE_RESET);
    }
    co_await wait_until(st.mutex, st.reader, [&st] { return st.buffered() > 0 || st.finished || st.sender_gone; });
  }
}

std::size_t PipeReceiver::buffered() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffered();
}

// Both ends hold the same state, so it lives until the last of them is destroyed.
Pipe make_pipe(std::size_t capacity) {
  auto state = std::make_shared<PipeState>();
  state->capacity = capacity;
  return Pipe{std::make_unique<PipeSender>(state), std::make_unique<PipeReceiver>(state)};
}

asio::awaitable<Result<>> BytesRecvStream::read_exact(std::span<std::uint8_t> out) {
  // A short read copies nothing. It consumes everything that remains, so any later read also
  // fails.
  if (out.size() > remaining()) {
    pos_ = bytes_.size();
    co_return fail(PIPE_PREMATURE_END);
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  co_return Result<>{};
}

asio::awaitable<Result<>> CollectingSendStream::write_all(std::span<const std::uint8_t> data) {
  if (finished_) co_return fail(PIPE_FINISHED);
  // An empty write neither changes the bytes nor counts in writes().
  if (!data.empty()) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++writes_;
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> CollectingSendStream::finish() {
  // This marks the stream finished without any check, so calling it again succeeds.
  finished_ = true;
  co_return Result<>{};
}

}  // namespace tavix::transport
