#pragma once
// The viewer program's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace tavix::tools {

struct ViewerOptions {
  asio::ip::udp::endpoint host;
  std::string cert_file;  // the host certificate (DER) trusted exactly
  std::string password;
  std::optional<double> seconds;        // receive frames for this long
  std::optional<std::uint64_t> frames;  // or until this many arrived
  std::optional<std::string> png_file;  // the final image
  bool report = false;                  // print the JSON report
};

inline constexpr const char* VIEWER_USAGE =
    "uso: tavix-viewer --host ADDR:PORT --cert FICHERO.der --password CLAVE\n"
    "                  [--seconds S] [--frames N] [--png FICHERO.png] [--report]";

// args excludes the program name. Without --seconds and --frames the viewer
// stops after 5 seconds.
Result<ViewerOptions> parse_viewer_options(const std::vector<std::string>& args);

}  // namespace tavix::tools
