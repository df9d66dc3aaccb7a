#include "transport/memory_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tavix::transport {

namespace {

// A parked coroutine: its completion handler, resumed on its own executor.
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

void wake(std::unique_ptr<Waiter>& slot) {
  if (slot) {
    slot->resume();
    slot.reset();
  }
}

}  // namespace

struct PipeState {
  std::mutex mutex;
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;  // first unread byte of `buffer`
  std::size_t capacity = 0;
  bool finished = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::unique_ptr<Waiter> reader;
  std::unique_ptr<Waiter> writer;

  std::size_t buffered() const { return buffer.size() - head; }

  // Suspends until `ready()` holds (checked under the mutex); `slot` is woken
  // by the other end whenever the answer may have changed.
  template <class Ready>
  asio::awaitable<void> wait(std::unique_ptr<Waiter> PipeState::*slot, Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, slot, &ready](auto handler) {
          std::lock_guard lock(mutex);
          if (ready()) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          } else {
            this->*slot = std::make_unique<Parked<decltype(handler)>>(std::move(handler));
          }
        },
        asio::use_awaitable);
  }
};

PipeSender::PipeSender(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

PipeSender::~PipeSender() {
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) state_->sender_gone = true;
  wake(state_->reader);
}

asio::awaitable<Result<>> PipeSender::write_all(std::span<const std::uint8_t> data) {
  PipeState& st = *state_;
  for (;;) {
    {
      std::lock_guard lock(st.mutex);
      if (st.receiver_gone) co_return fail(PIPE_RECEIVER_CLOSED);
      if (st.finished) co_return fail(PIPE_FINISHED);
      std::size_t room = data.size();
      if (st.capacity > 0) room = std::min(room, st.capacity - std::min(st.capacity, st.buffered()));
      if (room > 0) {
        st.buffer.insert(st.buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
        data = data.subspan(room);
        wake(st.reader);
      }
      if (data.empty()) co_return Result<>{};
    }
    co_await st.wait(&PipeState::writer, [&st] {
      return st.receiver_gone || st.capacity == 0 || st.buffered() < st.capacity;
    });
  }
}

asio::awaitable<Result<>> PipeSender::finish() {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) co_return fail(PIPE_RECEIVER_CLOSED);
  state_->finished = true;
  wake(state_->reader);
  co_return Result<>{};
}

PipeReceiver::PipeReceiver(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

PipeReceiver::~PipeReceiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->buffer.clear();
  state_->head = 0;
  wake(state_->writer);
}

asio::awaitable<Result<>> PipeReceiver::read_exact(std::span<std::uint8_t> out) {
  PipeState& st = *state_;
  for (;;) {
    {
      std::lock_guard lock(st.mutex);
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
        wake(st.writer);
      }
      if (out.empty()) co_return Result<>{};
      if (st.finished) co_return fail(PIPE_PREMATURE_END);
      if (st.sender_gone) co_return fail(PIPE_RESET);
    }
    co_await st.wait(&PipeState::reader, [&st] { return st.buffered() > 0 || st.finished || st.sender_gone; });
  }
}

std::size_t PipeReceiver::buffered() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffered();
}

Pipe make_pipe(std::size_t capacity) {
  auto state = std::make_shared<PipeState>();
  state->capacity = capacity;
  return Pipe{std::make_unique<PipeSender>(state), std::make_unique<PipeReceiver>(state)};
}

asio::awaitable<Result<>> BytesRecvStream::read_exact(std::span<std::uint8_t> out) {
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
  if (!data.empty()) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++writes_;
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> CollectingSendStream::finish() {
  finished_ = true;
  co_return Result<>{};
}

}  // namespace tavix::transport
