#pragma once
// The handles every session needs, created once by the run loop and handed to
// each session as a copy.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/watch.hpp"
#include "capture/frame.hpp"
#include "server/capture_command.hpp"
#include "server/password_state.hpp"
#include "transport/connection.hpp"
#include "transport/session_messages.hpp"

namespace tavix::server {

using FrameReceiver = WatchReceiver<std::shared_ptr<const capture::Frame>>;
using FrameSender = WatchSender<std::shared_ptr<const capture::Frame>>;
using ConnectedCounter = std::atomic<std::uint64_t>;

// Fills the buffer with secure random bytes, or fails.
using RandomFill = std::function<Result<>(std::span<std::uint8_t>)>;

// Starts the file service of an admitted viewer's connection; it runs on its
// own and keeps its own handle on the connection.
using FileServiceStarter =
    std::function<void(std::shared_ptr<transport::Connection>, QueueSender<CaptureCommand>)>;

struct SessionKit {
  FrameReceiver frames;
  QueueSender<transport::InputMsg> input;
  std::shared_ptr<PasswordState> password;
  std::shared_ptr<ConnectedCounter> counter;
  QueueSender<CaptureCommand> capture_commands;

  // Where challenges come from; the system's secure source unless a test says otherwise.
  RandomFill challenge_random;
  // Empty: no file service yet, so nobody accepts the viewer's bidirectional
  // streams (they stay unanswered until the connection closes).
  FileServiceStarter start_file_service;
};

}  // namespace tavix::server
