#pragma once
// The one capture thread of the host: owns the capture source, obeys capture
// commands and publishes every new frame on the frame channel.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/queue.hpp"
#include "capture/capture_source.hpp"
#include "server/capture_command.hpp"
#include "server/session_kit.hpp"

namespace tavix::server {

using CaptureSourceFactory = std::function<Result<std::unique_ptr<capture::CaptureSource>>()>;

// Runs until the source fails (or cannot be created), or until no frame
// receiver is left to see a frame. Ending drops `frames`, which closes the
// frame channel.
void capture_thread_main(QueueReceiver<CaptureCommand> commands, FrameSender frames,
                         const CaptureSourceFactory& make_source);

// Starts capture_thread_main on a plain detached thread; fails when the
// system refuses the thread.
Result<> start_capture_thread(QueueReceiver<CaptureCommand> commands, FrameSender frames,
                              CaptureSourceFactory make_source);

}  // namespace tavix::server
