#pragma once
// One capturable monitor, as sources list them and the file protocol carries them.

#include <cstdint>

namespace tavix::capture {

struct MonitorInfo {
  std::uint32_t index = 0;  // what set_monitor takes to select this monitor
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;  // the monitor whose desktop area starts at (0, 0)
};

}  // namespace tavix::capture
