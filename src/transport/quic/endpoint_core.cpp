// The endpoint's socket loop: datagrams to connections by connection ID,
// new connections from Initial packets, and batched sending.
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "transport/quic/engine.hpp"

namespace tavix::transport::detail {
namespace {

// Incoming attempts waiting for accept(); more are dropped until it catches up.
constexpr std::size_t kMaxPendingIncoming = 64;
// Version negotiation is answered only for datagrams at least this large, the minimum size of a
// client Initial, so a reply of at most 256 bytes never outgrows the datagram that caused it.
constexpr std::size_t kMinInitialSize = 1200;

}  // namespace

// The socket and the incoming signal are bound to the strand, so every handler of the core runs
// serialized there.
EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig config)
    : strand(asio::make_strand(ex)),
      socket(strand),
      cfg(std::move(config)),
      incoming(strand),
      tx_buffer(65536) {}

// Each socket step runs only if the one before succeeded, and the first error is reported with its
// address, port and OS code. The credentials are stored even when this fails. io_ exists only
// after success.
Result<> EndpointCore::open(asio::ip::udp::endpoint listen, Credentials client,
                            std::optional<Credentials> server) {
  client_creds = std::move(client);
  server_creds = std::move(server);
  asio::error_code ec;
  socket.open(listen.protocol(), ec);
  if (!ec) socket.bind(listen, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec)
    return fail(fmt::format("no se pudo abrir el socket UDP en {}:{}: {} (os error {})",
                            listen.address().to_string(), listen.port(), ec.message(),
                            ec.value()));
  io_ = std::make_unique<UdpIo>(socket.native_handle());
  return {};
}

// Must follow a successful open(), because receive_loop uses io_ without checking it.
void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  (void)self;
  while (!closed) {
    asio::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    // Other wait errors do not end the loop; it simply waits again.
    if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    // Several batches per turn, then give the connections' work a chance.
    for (int round = 0; round < 8 && !closed; ++round) {
      auto batch = io_->receive();
      if (batch.empty()) break;
      for (const Datagram& d : batch) on_datagram(d);
    }
  }
}

void EndpointCore::on_datagram(const Datagram& d) {
  ngtcp2_version_cid vc{};
  // Long headers carry their own connection ID lengths, while short headers are parsed assuming
  // our kCidLen-byte IDs.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only version 1 is spoken; a client that offers another is told so.
    if (server_creds && d.data.size() >= kMinInitialSize) {
      std::uint8_t buf[256];
      std::uint8_t unused = 0;
      (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
      const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
          buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
      if (n > 0) send(d.from, std::span(buf, static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
    }
    return;
  }
  if (rv != 0) return;  // not a QUIC packet we can parse: dropped
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    // The copy keeps the connection alive if it erases its own map entries while handling the
    // datagram.
    auto conn = it->second;  // the connection may remove itself meanwhile
    conn->on_datagram(d.data, d.from);
    return;
  }
  handle_unknown(d, vc);
}

void EndpointCore::handle_unknown(const Datagram& d, const ngtcp2_version_cid&) {
  // Nothing is accepted without server credentials, after close, or while 64 attempts already wait
  // for accept().
  if (!server_creds || closed || pending_incoming.size() >= kMaxPendingIncoming) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) != 0) return;
  auto conn = std::make_shared<ConnState>(shared_from_this(), true, d.from);
  if (!conn->init_server(*server_creds, hd)) {
    // Removes any IDs that init_server had already registered.
    remove_conn(*conn);
    return;
  }
  conn->on_datagram(d.data, d.from);
  // When the first datagram already ended the connection, it is never offered to accept().
  if (conn->phase == ConnPhase::gone) return;
  pending_incoming.push_back(std::move(conn));
  incoming.notify();
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnState>& conn) {
  by_cid_[cid_key(cid.data, cid.datalen)] = conn;
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid.data, cid.datalen)); }

void EndpointCore::remove_conn(ConnState& conn) {
  auto keep = conn.shared_from_this();  // the map may hold the last reference
  for (const auto& key : conn.cids) {
    auto it = by_cid_.find(key);
    // Only entries still pointing at this connection are erased, because add_cid may have
    // reassigned a key to another connection.
    if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
  }
  conn.cids.clear();
}

bool EndpointCore::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                        std::size_t segment) {
  if (closed_socket_ || !io_) return true;  // nowhere to send: dropped
  // While a tail is pending, new packets are refused so they cannot overtake it.
  if (send_blocked()) return false;
  std::size_t n = io_->send(to, packets, segment);
  if (n == packets.size()) return true;
  // For example, 3600 bytes in 1200-byte segments of which io_ took 1200 leaves a 2400-byte tail.
  blocked_tail_.assign(packets.begin() + static_cast<std::ptrdiff_t>(n), packets.end());
  blocked_to_ = to;
  blocked_segment_ = segment;
  socket.async_wait(asio::ip::udp::socket::wait_write,
                    asio::bind_executor(strand, [self = shared_from_this()](asio::error_code ec) {
                      if (!ec) self->on_writable();
                    }));
  return false;
}

void EndpointCore::on_writable() {
  if (closed_socket_) return;
  std::size_t n = io_->send(blocked_to_, blocked_tail_, blocked_segment_);
  if (n < blocked_tail_.size()) {
    blocked_tail_.erase(blocked_tail_.begin(), blocked_tail_.begin() + static_cast<std::ptrdiff_t>(n));
    socket.async_wait(asio::ip::udp::socket::wait_write,
                      asio::bind_executor(strand, [self = shared_from_this()](asio::error_code ec) {
                        if (!ec) self->on_writable();
                      }));
    return;
  }
  blocked_tail_.clear();
  // The list is moved out first, because flush() may call wait_for_send() again and append to it
  // during the loop.
  auto waiting = std::move(waiting_send_);
  waiting_send_.clear();
  for (auto& w : waiting)
    if (auto conn = w.lock()) conn->flush();
}

void EndpointCore::wait_for_send(const std::shared_ptr<ConnState>& conn) {
  for (auto& w : waiting_send_)
    if (w.lock() == conn) return;
  waiting_send_.push_back(conn);
}

void EndpointCore::close() {
  if (closed) return;
  closed = true;
  std::vector<std::shared_ptr<ConnState>> conns;
  for (auto& [key, conn] : by_cid_)
    if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
  blocked_tail_.clear();  // the close packets go first
  // Connections are abandoned while the socket is still open, so their close packets can still go
  // out.
  for (auto& conn : conns) conn->abandon(Error("endpoint cerrado"));
  by_cid_.clear();
  pending_incoming.clear();
  closed_socket_ = true;
  asio::error_code ec;
  socket.close(ec);
  // Wakes accept() waiters, which then find the endpoint closed.
  incoming.notify();
}

}  // namespace tavix::transport::detail
