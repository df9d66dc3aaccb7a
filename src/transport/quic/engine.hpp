#pragma once
// The endpoint's internal state: the socket, the connections keyed by
// connection ID, and per connection its ngtcp2 state and streams. Everything
// here is touched only on the endpoint's strand.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/endpoint.hpp"
#include "transport/quic/signal.hpp"
#include "transport/quic/tls.hpp"
#include "transport/quic/udp_io.hpp"

namespace tavix::transport::detail {

using Strand = asio::strand<asio::any_io_executor>;

class EndpointCore;
class ConnState;

// ngtcp2 timestamps are steady-clock nanoseconds.
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct StreamState {
  StreamState(const Strand& s, std::int64_t stream_id) : id(stream_id), readable(s), writable(s) {}

  std::int64_t id;

  // Receiving half: data in arrival order (ngtcp2 delivers it in order).
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_head = 0;  // bytes of rx.front() already read
  bool rx_fin = false;      // the peer's end of stream has arrived
  std::optional<std::uint64_t> rx_reset;  // the peer reset the stream with this code
  bool rx_stopped = false;  // we stopped reading
  bool rx_credited = false;  // a remote stream's slot was handed back to the peer
  Signal readable;

  // Sending half: chunks kept until acknowledged.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> tx;
  std::uint64_t tx_acked = 0;  // everything below was acknowledged
  std::uint64_t tx_sent = 0;   // everything below was handed to ngtcp2
  std::uint64_t tx_end = 0;    // everything below was written by the application
  std::size_t tx_cursor = 0;   // index in tx of the chunk holding tx_sent
  bool tx_fin = false;         // finish() was called
  bool tx_fin_sent = false;
  bool tx_reset = false;       // we reset the stream
  std::optional<std::uint64_t> tx_stopped;  // the peer asked us to stop with this code
  bool tx_refused = false;  // ngtcp2 takes no more data (the peer stopped us; code unknown yet)
  bool in_sendq = false;
  bool blocked = false;  // waiting for the peer's stream window
  bool closed = false;   // ngtcp2 forgot the stream
  Signal writable;

  bool has_pending_send() const {
    return !tx_reset && !tx_stopped && !tx_refused && (tx_sent < tx_end || (tx_fin && !tx_fin_sent));
  }
};

enum class ConnPhase { handshaking, established, closing, draining, gone };

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(std::shared_ptr<EndpointCore> ep, bool server, asio::ip::udp::endpoint peer);
  ~ConnState();

  // Builders; return an error when ngtcp2 or TLS refuse.
  Result<> init_client(const Credentials& creds);
  Result<> init_server(const Credentials& creds, const ngtcp2_pkt_hd& hd);

  // One received datagram.
  void on_datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from);
  // Writes what can be written now and re-arms the timer.
  void flush();
  // Flushes later in this strand turn; many calls cost one flush.
  void schedule_flush();

  void close_app(std::uint64_t code, std::string_view reason);
  // Closes because the endpoint goes away.
  void abandon(const Error& why);

  // Stream operations, strand only.
  Result<std::shared_ptr<StreamState>> open_stream(bool bidi);  // nullptr: no credit now
  void credit_read(StreamState& st, std::size_t n);
  void stop_reading(StreamState& st, std::uint64_t code);
  void reset_writing(StreamState& st, std::uint64_t code);
  void enqueue_send(StreamState& st);
  // When the peer is done with a remote stream, its slot is handed back.
  void release_remote(StreamState& st);

  // The error every operation fails with once the connection is over.
  const std::optional<Error>& failure() const { return failure_; }

  bool server;
  asio::ip::udp::endpoint peer;
  std::shared_ptr<EndpointCore> ep;
  ngtcp2_conn* conn = nullptr;
  Session tls;
  ngtcp2_crypto_conn_ref conn_ref{};
  ConnPhase phase = ConnPhase::handshaking;
  std::vector<std::string> cids;  // keys under which the endpoint finds us

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_uni, accept_bidi;
  Signal incoming_streams;   // a stream to accept, or the end
  Signal stream_credit;      // the peer allows more streams, or the end
  Signal send_space;         // our send window has room, or the end
  Signal phase_changed;      // handshake done, or the end
  std::uint64_t tx_buffered = 0;  // unacknowledged bytes over all streams
  std::deque<std::shared_ptr<StreamState>> sendq;

  std::optional<CloseInfo> close_info;
  std::vector<std::uint8_t> peer_cert;

 private:
  friend struct Callbacks;
  void on_handshake_completed();
  void fail_all(Error why);
  void on_read_error(int rv);
  void enter_closing(const ngtcp2_connection_close_error& ccerr);
  void enter_draining();
  void drop();
  // Forgets the connection after three PTOs (closing and draining periods).
  void drop_after_three_ptos();
  void arm_timer();
  void on_timer();
  void send_close_packet();
  std::size_t write_packets(std::uint8_t* buf, std::size_t max_udp, ngtcp2_tstamp ts,
                            std::size_t max_pkts, bool& fatal);
  StreamState* find(std::int64_t id);

  asio::steady_timer timer_;
  ngtcp2_tstamp timer_expiry_ = UINT64_MAX;
  bool flush_posted_ = false;
  std::vector<std::uint8_t> close_packet_;
  std::optional<Error> failure_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, EndpointConfig cfg);

  Result<> open(asio::ip::udp::endpoint listen, Credentials client_creds,
                std::optional<Credentials> server_creds);
  void start();
  void close();

  Strand strand;
  asio::ip::udp::socket socket;
  EndpointConfig cfg;
  Credentials client_creds;
  std::optional<Credentials> server_creds;
  asio::ip::udp::endpoint local;
  bool closed = false;

  std::deque<std::shared_ptr<ConnState>> pending_incoming;
  Signal incoming;

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnState>& conn);
  void remove_cid(const ngtcp2_cid& cid);
  void remove_conn(ConnState& conn);

  // Sends packets of one connection; false when the socket is full (the
  // rest is kept and sent first once it drains).
  bool send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
            std::size_t segment);
  bool send_blocked() const { return !blocked_tail_.empty(); }
  void wait_for_send(const std::shared_ptr<ConnState>& conn);

  std::vector<std::uint8_t> tx_buffer;  // one batch of packets being assembled

 private:
  // Holds the core alive until the socket closes.
  asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  void on_datagram(const Datagram& d);
  void handle_unknown(const Datagram& d, const ngtcp2_version_cid& vc);
  void on_writable();

  std::unique_ptr<UdpIo> io_;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid_;
  std::vector<std::shared_ptr<ConnState>> touched_;
  std::vector<std::uint8_t> blocked_tail_;
  asio::ip::udp::endpoint blocked_to_;
  std::size_t blocked_segment_ = 0;
  std::vector<std::weak_ptr<ConnState>> waiting_send_;
  bool closed_socket_ = false;
};

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Our connection IDs are this long; short-header packets are parsed with it.
constexpr std::size_t kCidLen = 16;

}  // namespace tavix::transport::detail
