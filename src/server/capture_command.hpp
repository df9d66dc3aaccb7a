#pragma once
// Requests to the capture thread, posted by the file service.

#include <cstdint>
#include <variant>
#include <vector>

#include "base/oneshot.hpp"
#include "capture/monitor_info.hpp"

namespace tavix::server {

// Asks for the source's monitor list; the answer goes back through `reply`.
struct QueryMonitors {
  OneshotSender<std::vector<capture::MonitorInfo>> reply;
};

// Switches the source to the monitor with this index.
struct SwitchMonitor {
  std::uint32_t index = 0;
};

using CaptureCommand = std::variant<QueryMonitors, SwitchMonitor>;

}  // namespace tavix::server
