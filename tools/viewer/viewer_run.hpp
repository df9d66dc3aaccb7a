#pragma once
// One run of the viewer program: connect, answer the challenge, receive
// frames for a while, and sum up what happened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "transport/quic/endpoint.hpp"
#include "viewer/viewer_options.hpp"

namespace tavix::tools {

struct ViewerReport {
  std::optional<std::uint8_t> verdict;  // none when no verdict arrived
  bool closed_by_host = false;          // the host closed the connection
  std::uint64_t close_code = 0;
  std::string close_reason;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // frame messages, headers included
  double seconds = 0;       // from the verdict to the last frame taken
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> image;  // BGRA, the screen as last rebuilt
  std::optional<std::string> error;  // why the run failed; none on success

  bool ok() const { return !error.has_value(); }
};

// Never fails as a whole: every failure is recorded in the report.
asio::awaitable<ViewerReport> run_viewer(transport::Endpoint& ep, const ViewerOptions& opts,
                                         std::vector<std::uint8_t> host_cert_der);

// verdict, close_code and close_reason (only when the host closed),
// frames, bytes, seconds, frames_per_second, megabytes_per_second (10^6
// bytes), width, height, and error when the run failed.
nlohmann::json report_json(const ViewerReport& report);

}  // namespace tavix::tools
