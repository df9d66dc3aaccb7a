// tavix-viewer: connects to a host, answers its challenge, receives the screen
// for a while, and tells what it saw (a JSON report, a PNG of the screen).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "transport/quic/endpoint.hpp"
#include "viewer/png_writer.hpp"
#include "viewer/viewer_options.hpp"
#include "viewer/viewer_run.hpp"

namespace {

tavix::Result<std::vector<std::uint8_t>> read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return tavix::fail(fmt::format("no se pudo leer {}", name));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return tavix::fail(fmt::format("{} está vacío", name));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavix;
  auto opts = tools::parse_viewer_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    fmt::print(stderr, "tavix-viewer: {}\n{}\n", opts.error().chain(), tools::VIEWER_USAGE);
    return 2;
  }
  auto cert = read_file(opts->cert_file);
  if (!cert) {
    fmt::print(stderr, "tavix-viewer: {}\n", cert.error().chain());
    return 1;
  }

  asio::io_context io;
  transport::EndpointConfig cfg;  // no identity: this endpoint only connects
  auto local = asio::ip::udp::endpoint(opts->host.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  auto ep = transport::make_endpoint(io.get_executor(), local, cfg);
  if (!ep) {
    fmt::print(stderr, "tavix-viewer: {}\n", ep.error().chain());
    return 1;
  }
  auto fut = asio::co_spawn(io, tools::run_viewer(**ep, *opts, std::move(*cert)), asio::use_future);
  // Runs until the report is ready; the endpoint is then closed so the loop can end.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  tools::ViewerReport report = fut.get();
  (*ep)->close();
  ep->reset();
  io.run_for(std::chrono::seconds(1));

  int status = report.ok() ? 0 : 1;
  if (opts->png_file) {
    if (report.width == 0 || report.height == 0) {
      fmt::print(stderr, "tavix-viewer: no llegó ningún fotograma; no se escribe {}\n", *opts->png_file);
      status = 1;
    } else if (auto written = tools::write_png_bgra(*opts->png_file, report.image, report.width, report.height);
               !written) {
      fmt::print(stderr, "tavix-viewer: {}\n", written.error().chain());
      status = 1;
    }
  }
  if (opts->report) fmt::print("{}\n", tools::report_json(report).dump());
  if (!report.ok()) fmt::print(stderr, "tavix-viewer: {}\n", *report.error);
  return status;
}
