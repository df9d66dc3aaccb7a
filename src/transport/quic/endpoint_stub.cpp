// Placeholder bodies until the endpoint is implemented.
#include "transport/quic/endpoint.hpp"

namespace tavix::transport {

// Each function here ignores its arguments and returns a failed Result with a fixed message, so
// callers always take their error path.
Result<std::shared_ptr<Endpoint>> make_endpoint(asio::any_io_executor, asio::ip::udp::endpoint,
                                                EndpointConfig) {
  return fail("endpoint QUIC aún no disponible");
}

Result<HostEndpoint> make_host_endpoint(asio::any_io_executor, asio::ip::udp::endpoint,
                                        std::span<const std::uint8_t>, TransportSettings) {
  return fail("endpoint QUIC aún no disponible");
}

// No file is read or written; both identity functions fail immediately.
Result<HostIdentity> load_or_create_identity(const std::filesystem::path&,
                                             const std::filesystem::path&) {
  return fail("identidad aún no disponible");
}

Result<HostIdentity> generate_identity(const char*) { return fail("identidad aún no disponible"); }

}  // namespace tavix::transport
