#pragma once
// The common interface of every screen source, and the choice between them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture/frame.hpp"
#include "capture/monitor_info.hpp"

namespace tavix::capture {

// Owned and used by the capture thread alone.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // A new frame, nullopt when the screen has not changed yet, or an error.
  virtual Result<std::optional<Frame>> next_frame() = 0;
  virtual Result<std::vector<MonitorInfo>> monitors() = 0;
  // Switches to the monitor with that index; on error the current one stays.
  virtual Result<> set_monitor(std::uint32_t index) = 0;
};

enum class CaptureKind { synthetic, screen };

// The choice made from the value of RD_CAPTURE (nullopt when unset or not
// valid text): only exactly "synthetic" picks the test pattern.
CaptureKind capture_kind_from_env(std::optional<std::string_view> rd_capture);

// Creates the source of the given kind, or the error of its creation.
Result<std::unique_ptr<CaptureSource>> make_capture_source(CaptureKind kind);

// Reads RD_CAPTURE and creates the chosen source.
Result<std::unique_ptr<CaptureSource>> make_capture_source();

}  // namespace tavix::capture
