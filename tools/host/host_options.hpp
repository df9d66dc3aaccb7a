#pragma once
// The headless host's command line.

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace tavix::tools {

struct HostToolOptions {
  std::string data_dir;                       // created when missing; the host works inside it
  asio::ip::udp::endpoint listen;             // the product's 0.0.0.0:0 unless given
  // The built-in one unless given; checked now, used once the host registers
  // with a rendezvous server (the run loop's rendezvous seam is still empty).
  std::string rendezvous_address;
  std::optional<std::string> rendezvous_cert;  // a DER file; the built-in certificate unless given
  std::optional<std::string> password;        // drawn at random unless given
};

inline constexpr const char* HOST_USAGE =
    "uso: tavix-host-headless --data-dir CARPETA [--listen ADDR:PORT] [--rendezvous ADDR:PORT]\n"
    "                         [--rendezvous-cert FICHERO.der] [--password CLAVE]";

// args excludes the program name.
Result<HostToolOptions> parse_host_options(const std::vector<std::string>& args);

}  // namespace tavix::tools
