/*
 * Turns the argument list, without the program name, into ViewerOptions in one pass. Each flag
 * except --report takes the next argument as its value, and a repeated flag overwrites the earlier
 * one. Required flags are checked only after the loop, so their order does not matter.
 */
#include "viewer/viewer_options.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "transport/socket_address.hpp"

namespace tavix::tools {

Result<ViewerOptions> parse_viewer_options(const std::vector<std::string>& args) {
  ViewerOptions opts;
  bool have_host = false;
  bool have_password = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--report") {
      opts.report = true;
      continue;
    }
    // An unknown flag is rejected before any value is read, so it never swallows the following
    // argument.
    if (flag != "--host" && flag != "--cert" && flag != "--password" && flag != "--seconds" &&
        flag != "--frames" && flag != "--png")
      return fail(fmt::format("opción desconocida: {}", flag));
    if (i + 1 >= args.size()) return fail(fmt::format("falta el valor de {}", flag));
    const std::string& value = args[++i];
    if (flag == "--host") {
      auto addr = transport::parse_socket_address(value);
      if (!addr) return fail(std::move(addr.error()));
      opts.host = *addr;
      have_host = true;
    } else if (flag == "--cert") {
      opts.cert_file = value;
    } else if (flag == "--password") {
      opts.password = value;
      have_password = true;
    } else if (flag == "--png") {
      opts.png_file = value;
    } else if (flag == "--seconds") {
      double s = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      // from_chars must consume the whole string, so "2.5s" fails; it also parses "inf" and "nan",
      // which are refused here along with zero and negatives.
      if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(s) || s <= 0)
        return fail(fmt::format("--seconds no válido: {}", value));
      opts.seconds = s;
    } else {  // --frames
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || end != value.data() + value.size() || n == 0)
        return fail(fmt::format("--frames no válido: {}", value));
      opts.frames = n;
    }
  }
  if (!have_host) return fail("falta --host");
  if (opts.cert_file.empty()) return fail("falta --cert");
  if (!have_password) return fail("falta --password");
  // The 5-second default applies only when neither limit was given, so --frames alone leaves the
  // run unbounded in time.
  if (!opts.seconds && !opts.frames) opts.seconds = 5.0;
  return opts;
}

}  // namespace tavix::tools
