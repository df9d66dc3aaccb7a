#include "host/host_options.hpp"

#include <fmt/format.h>

#include "server/deployment.hpp"
#include "transport/socket_address.hpp"

namespace tavix::tools {

Result<HostToolOptions> parse_host_options(const std::vector<std::string>& args) {
  HostToolOptions opts;
  opts.listen = asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
  opts.rendezvous_address = std::string(server::builtin_rendezvous_address());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // A trailing flag has no value, so for example {"--data-dir"} alone fails here.
    if (i + 1 >= args.size()) return fail(fmt::format("falta el valor de {}", flag));
    const std::string& value = args[++i];
    if (flag == "--data-dir") {
      opts.data_dir = value;
    } else if (flag == "--listen") {
      auto addr = transport::parse_socket_address(value);
      if (!addr) return fail(addr.error());
      opts.listen = *addr;
    } else if (flag == "--rendezvous") {
      auto addr = transport::parse_socket_address(value);
      if (!addr) return fail(addr.error());
      // The address is parsed only to validate it; the text is stored as given.
      opts.rendezvous_address = value;
    } else if (flag == "--rendezvous-cert") {
      opts.rendezvous_cert = value;
    } else if (flag == "--password") {
      if (value.empty()) return fail("la contraseña no puede estar vacía");
      opts.password = value;
    } else {
      return fail(fmt::format("opción desconocida: {}", flag));
    }
  }
  if (opts.data_dir.empty()) return fail("falta --data-dir");
  return opts;
}

}  // namespace tavix::tools
