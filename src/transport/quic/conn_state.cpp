// One QUIC connection on ngtcp2: packets in, packets out, timers, streams.
#include <algorithm>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/engine.hpp"

namespace tavix::transport::detail {
namespace {

// Sets how many transmit chunks one ngtcp2_conn_writev_stream call can be offered. Any further
// chunks wait for the next packet.
constexpr std::size_t kMaxVecs = 16;
// Sets the minimum capacity of a receive chunk. With 1,000-byte packets, about 32 fit in one chunk
// before another is allocated.
constexpr std::size_t kRxChunk = 32 * 1024;
// GSO carries at most this many bytes per system call.
constexpr std::size_t kMaxBatchBytes = 65000;

// Converts milliseconds to ngtcp2's nanosecond timestamps. A 30,000 ms timeout becomes
// 30,000,000,000.
std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The TLS layer reaches the connection through this. user_data is set to the owning ConnState in
// the constructor.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

// "conexión cerrada por el par (código N)", then ": <reason>" when the peer gave one.
Error peer_closed_error(const CloseInfo& info) {
  // Transport error codes are printed in hex and application codes in decimal. A reason is
  // appended only when the peer sent one.
  std::string text = info.application
                         ? fmt::format("conexión cerrada por el par (código {})", info.code)
                         : fmt::format("conexión cerrada por el par (error de transporte {:#x})", info.code);
  if (!info.reason.empty()) text += ": " + info.reason;
  return Error(std::move(text));
}

// The returned path points into the two endpoints' own address storage, so it is valid only while
// they live. The const_cast exists only because ngtcp2_path holds non-const pointers.
ngtcp2_path make_path(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  return ngtcp2_path{
      {const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
}

}  // namespace

// ngtcp2's callbacks, forwarded to the connection.
struct Callbacks {
  static ConnState& self(void* user_data) { return *static_cast<ConnState*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }

  // Fills the new ID and its stateless-reset token with random bytes. The ID is then registered
  // with the endpoint so packets carrying it reach this connection. Its key is recorded in `cids`
  // so remove_connection_id can undo both steps.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    ConnState& c = self(user_data);
    c.ep->add_cid(*cid, c.shared_from_this());
    c.cids.push_back(cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnState& c = self(user_data);
    c.ep->remove_cid(*cid);
    std::erase(c.cids, cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    self(user_data).on_handshake_completed();
    return 0;
  }

  // ngtcp2 calls this for streams the peer opens, while open_stream adds local ones. The new state
  // is queued by kind for whoever accepts streams, and incoming_streams wakes them.
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    ConnState& c = self(user_data);
    auto st = std::make_shared<StreamState>(c.ep->strand, id);
    c.streams.emplace(id, st);
    (ngtcp2_is_bidi_stream(id) ? c.accept_bidi : c.accept_uni).push_back(std::move(st));
    c.incoming_streams.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    ConnState& c = self(user_data);
    StreamState* st = c.find(id);
    // No reader is left, so the flow-control credit for these bytes is returned at once. Otherwise
    // the peer's stream and connection windows would stay used up by data nobody consumes.
    if (st == nullptr || st->rx_stopped) {
      // Nobody will read it: hand the window back at once.
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
      ngtcp2_conn_extend_max_offset(c.conn, len);
      return 0;
    }
    if (len > 0) {
      // Packets are gathered into larger chunks: one allocation per many packets.
      if (st->rx.empty() || st->rx.back().size() + len > st->rx.back().capacity()) {
        st->rx.emplace_back();
        st->rx.back().reserve(std::max(len, kRxChunk));
      }
      st->rx.back().insert(st->rx.back().end(), data, data + len);
    }
    // FIN may come with zero bytes, and readers are woken in that case too, so they can see the
    // end.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
    st->readable.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* user_data, void*) {
    ConnState& c = self(user_data);
    StreamState* st = c.find(id);
    if (st == nullptr) return 0;
    // tx_acked keeps the highest acknowledged end offset.
    st->tx_acked = std::max(st->tx_acked, offset + len);
    bool freed = false;
    // A front chunk is freed only when it is acknowledged up to its end and the cursor has moved
    // past it (tx_cursor > 0). The cursor is decremented so it still points at the same chunk
    // after pop_front.
    while (!st->tx.empty() && st->tx.front().offset + st->tx.front().data.size() <= st->tx_acked &&
           st->tx_cursor > 0) {
      // tx_buffered is the connection-wide total of buffered outgoing bytes. send_space wakes
      // writers waiting for it to shrink.
      c.tx_buffered -= st->tx.front().data.size();
      st->tx.pop_front();
      --st->tx_cursor;
      freed = true;
    }
    if (freed) c.send_space.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    ConnState& c = self(user_data);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    StreamState& st = *it->second;
    st.closed = true;
    // Closed before our end was sent: the peer stopped us. ngtcp2 0.12 tells
    // the STOP_SENDING code nowhere (app_error_code may be that of a reset).
    if (!st.tx_fin && !st.tx_reset && !st.tx_stopped) st.tx_refused = true;
    if (!st.rx_fin && !st.rx_reset && ngtcp2_is_bidi_stream(id)) st.rx_reset = 0;
    // Bytes not yet acknowledged are dropped along with the stream, and their share of tx_buffered
    // is returned.
    for (auto& chunk : st.tx) c.tx_buffered -= chunk.data.size();
    st.tx.clear();
    st.tx_cursor = 0;
    c.send_space.notify();
    st.readable.notify();
    st.writable.notify();
    // release_remote must run while `closed` is already set but before the map entry goes, because
    // for bidirectional streams it checks `closed`. Callers holding the shared_ptr keep the
    // StreamState alive after the erase.
    c.release_remote(st);
    c.streams.erase(it);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    ConnState& c = self(user_data);
    StreamState* st = c.find(id);
    if (st == nullptr) return 0;
    // After a FIN, all data has arrived, so a later reset is not recorded as a read error.
    if (!st->rx_fin) st->rx_reset = code;
    st->readable.notify();
    // A peer's unidirectional stream is never closed through stream_close, so its slot is returned
    // here.
    if (!ngtcp2_is_bidi_stream(id)) c.release_remote(*st);
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Wakes callers whose open_stream got a null stream because of the peer's stream limit.
    self(user_data).stream_credit.notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                    void*) {
    ConnState& c = self(user_data);
    StreamState* st = c.find(id);
    // Only a stream parked by NGTCP2_ERR_STREAM_DATA_BLOCKED in write_packets is queued again, now
    // that the peer has raised its window.
    if (st != nullptr && st->blocked) {
      st->blocked = false;
      c.enqueue_send(*st);
    }
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    // Only the client sends the first Initial and handles Retry, and only the server receives a
    // client's Initial. The other callbacks are shared by both roles.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    // No stream_stop_sending: ngtcp2 0.12 calls it when *we* send STOP_SENDING.
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    return cb;
  }
};

namespace {

void fill_settings(ngtcp2_settings& s, const TransportSettings& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = t.max_packet_size;
  s.handshake_timeout = ns(t.idle_timeout);  // a silent handshake ends like an idle connection
  // These are the largest windows ngtcp2 may grow to. fill_params sets the windows advertised at
  // the start to the same values.
  s.max_window = t.conn_recv_window;
  s.max_stream_window = t.stream_recv_window;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_recv_window;
  p.initial_max_stream_data_bidi_remote = t.stream_recv_window;
  p.initial_max_stream_data_uni = t.stream_recv_window;
  p.initial_max_data = t.conn_recv_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = ns(t.idle_timeout);
  p.max_udp_payload_size = t.max_packet_size;
}

}  // namespace

// Every waiter and the timer are bound to the endpoint's strand. Callbacks, flushes and timer
// handlers all run there, so ConnState takes no lock.
ConnState::ConnState(std::shared_ptr<EndpointCore> endpoint, bool is_server,
                     asio::ip::udp::endpoint remote)
    : server(is_server),
      peer(remote),
      ep(std::move(endpoint)),
      incoming_streams(ep->strand),
      stream_credit(ep->strand),
      send_space(ep->strand),
      phase_changed(ep->strand),
      timer_(ep->strand) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnState::~ConnState() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

Result<> ConnState::init_client(const Credentials& creds) {
  ngtcp2_cid dcid{}, scid{};
  // The client's first destination ID is random. Its 18 bytes are within QUIC's limit of 8 to 20
  // bytes for an Initial.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  fill_settings(settings, ep->cfg.settings);
  ngtcp2_transport_params params;
  fill_params(params, ep->cfg.settings);
  auto callbacks = Callbacks::make(false);
  ngtcp2_path path = make_path(ep->local, peer);
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return fail(fmt::format("no se pudo crear la conexión QUIC: {}", ngtcp2_strerror(rv)));
  // The TLS session is created only after the ngtcp2 connection exists. A failure here leaves
  // `conn` allocated, and the destructor frees it.
  auto session = make_client_session(creds, &conn_ref);
  if (!session) return fail(session.error());
  tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  // The keep-alive is set only for a positive duration. At 0 no keep-alive is sent.
  if (ep->cfg.settings.keep_alive_outgoing.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn, ns(ep->cfg.settings.keep_alive_outgoing));
  // shared_from_this requires that this object is already owned by a shared_ptr before init_client
  // or init_server is called.
  ep->add_cid(scid, shared_from_this());
  cids.push_back(cid_key(scid.data, scid.datalen));
  return {};
}

Result<> ConnState::init_server(const Credentials& creds, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  fill_settings(settings, ep->cfg.settings);
  ngtcp2_transport_params params;
  fill_params(params, ep->cfg.settings);
  // The server echoes the client's first destination ID so the client can check it. hd.scid, the
  // client's own ID, becomes our destination ID in the call below.
  params.original_dcid = hd.dcid;
  params.disable_active_migration = 1;
  params.stateless_reset_token_present = 1;
  // A random token lets the peer recognise a stateless reset for this connection.
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto callbacks = Callbacks::make(true);
  ngtcp2_path path = make_path(ep->local, peer);
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return fail(fmt::format("no se pudo crear la conexión QUIC: {}", ngtcp2_strerror(rv)));
  auto session = make_server_session(creds, &conn_ref);
  if (!session) return fail(session.error());
  tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  // The client's first destination ID still names us until it learns ours.
  ep->add_cid(hd.dcid, shared_from_this());
  cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  ep->add_cid(scid, shared_from_this());
  cids.push_back(cid_key(scid.data, scid.datalen));
  return {};
}

StreamState* ConnState::find(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

void ConnState::on_handshake_completed() {
  // A late call, made after the connection began closing, leaves the phase untouched.
  if (phase != ConnPhase::handshaking) return;
  phase = ConnPhase::established;
  peer_cert = peer_certificate(tls.get());
  phase_changed.notify();
}

void ConnState::on_datagram(std::span<const std::uint8_t> data,
                            const asio::ip::udp::endpoint& from) {
  // Every packet arriving during closing is answered with the stored CONNECTION_CLOSE. Nothing is
  // read.
  if (phase == ConnPhase::closing) {
    // The peer did not get our close yet.
    if (!close_packet_.empty()) ep->send(peer, close_packet_, close_packet_.size());
    return;
  }
  if (phase == ConnPhase::draining || phase == ConnPhase::gone) return;
  // The path uses the packet's actual source address, not the stored `peer`.
  ngtcp2_path path = make_path(ep->local, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
  if (rv != 0) {
    on_read_error(rv);
    return;
  }
  // A packet read successfully may need ACKs or data in reply, so a flush is scheduled.
  schedule_flush();
}

void ConnState::on_read_error(int rv) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    // The peer closed the connection. Its code and reason are recorded, and no packet is sent back
    // while draining.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer_err{};
      ngtcp2_conn_get_connection_close_error(conn, &peer_err);
      CloseInfo info;
      info.by_peer = true;
      info.application = peer_err.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = peer_err.error_code;
      if (peer_err.reason != nullptr)
        info.reason.assign(reinterpret_cast<const char*>(peer_err.reason), peer_err.reasonlen);
      close_info = info;
      fail_all(peer_closed_error(info));
      enter_draining();
      return;
    }
    // ngtcp2 asks for the connection to be dropped silently, so no close packet is written.
    case NGTCP2_ERR_DROP_CONN:
      fail_all(Error("conexión perdida: paquete inválido del par"));
      drop();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      // The TLS alert is carried as the transport error code of our close.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      fail_all(Error(fmt::format("el handshake TLS falló: {}", name ? name : "error TLS")));
      break;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      fail_all(Error(fmt::format("conexión perdida: {}", ngtcp2_strerror(rv))));
      break;
  }
  // Only the CRYPTO and default cases reach this point. The reason sent is the first failure
  // message, which may predate this error because fail_all keeps the first one.
  CloseInfo info;
  info.code = ccerr.error_code;
  info.reason = failure_ ? failure_->message() : "";
  close_info = info;
  enter_closing(ccerr);
}

void ConnState::fail_all(Error why) {
  // The first error wins. Every waiter is woken so it can see failure_ and give up.
  if (!failure_) failure_ = std::move(why);
  for (auto& [id, st] : streams) {
    st->readable.notify();
    st->writable.notify();
  }
  incoming_streams.notify();
  stream_credit.notify();
  send_space.notify();
  phase_changed.notify();
}

void ConnState::close_app(std::uint64_t code, std::string_view reason) {
  // Once closing has started, a second close is ignored and the first close info stands.
  if (phase == ConnPhase::closing || phase == ConnPhase::draining || phase == ConnPhase::gone)
    return;
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  close_info = info;
  fail_all(Error(fmt::format("conexión cerrada localmente (código {}): {}", code, reason)));
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(ccerr);
}

void ConnState::abandon(const Error& why) {
  if (phase == ConnPhase::gone) return;
  // An open connection sends one CONNECTION_CLOSE with application code 0. Every phase other than
  // gone is then dropped at once, with no three-PTO wait.
  if (phase == ConnPhase::handshaking || phase == ConnPhase::established) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    CloseInfo info;
    info.application = true;
    close_info = info;
    fail_all(why);
    enter_closing(ccerr);
  }
  drop();
}

void ConnState::enter_closing(const ngtcp2_connection_close_error& ccerr) {
  phase = ConnPhase::closing;
  phase_changed.notify();
  // The buffer is sized for the largest packet and then trimmed to what ngtcp2 wrote. The stored
  // bytes are resent by on_datagram.
  close_packet_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    ep->send(peer, close_packet_, close_packet_.size());
  } else {
    // An empty packet makes on_datagram send nothing during closing.
    close_packet_.clear();
  }
  // Stay reachable for three PTOs so a late packet gets the close again.
  drop_after_three_ptos();
}

void ConnState::enter_draining() {
  phase = ConnPhase::draining;
  phase_changed.notify();
  drop_after_three_ptos();
}

void ConnState::drop_after_three_ptos() {
  timer_expiry_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  // expires_after cancels any pending wait on timer_, so an armed on_timer is aborted. With a 100
  // ms PTO the connection is dropped after 300 ms. The lambda's shared_ptr keeps the object alive
  // until then.
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  timer_.async_wait(asio::bind_executor(ep->strand, [self = shared_from_this()](asio::error_code ec) {
    if (!ec) self->drop();
  }));
}

void ConnState::drop() {
  if (phase == ConnPhase::gone) return;
  // remove_conn may release the endpoint's reference, which could be the last one. `keep` holds
  // the object alive until this function returns.
  auto keep = shared_from_this();
  phase = ConnPhase::gone;
  if (!failure_) fail_all(Error("conexión cerrada"));
  phase_changed.notify();
  timer_.cancel();
  // Clearing the queue releases its references to the streams.
  sendq.clear();
  ep->remove_conn(*this);
}

void ConnState::schedule_flush() {
  if (flush_posted_) return;
  // Many requests within one strand turn collapse into a single posted flush. The flag is cleared
  // before flush runs, so flush itself can schedule another.
  flush_posted_ = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnState::enqueue_send(StreamState& st) {
  if (!st.in_sendq && !st.blocked && st.has_pending_send()) {
    auto it = streams.find(st.id);
    // The stream already left the map, so it is not queued. A flush is still scheduled below.
    if (it == streams.end()) return;
    st.in_sendq = true;
    sendq.push_back(it->second);
  }
  schedule_flush();
}

// Writes packets into `buf` for one send call with GSO segmentation: every packet but the last in
// a batch has the same size. The return value is the number of packets handed on, and `fatal`
// reports that the connection entered closing.
std::size_t ConnState::write_packets(std::uint8_t* buf, std::size_t max_udp, ngtcp2_tstamp ts,
                                     std::size_t max_pkts, bool& fatal) {
  std::size_t len = 0, pkts = 0, segment = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_vec vecs[kMaxVecs];
  for (;;) {
    StreamState* st = nullptr;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t offered = 0;
    // A stream is picked only while connection-level credit remains. Otherwise a packet without
    // stream data is written, carrying ACKs or control frames.
    while (!sendq.empty() && ngtcp2_conn_get_max_data_left(conn) > 0) {
      StreamState& cand = *sendq.front();
      if (!cand.has_pending_send() || cand.closed) {
        cand.in_sendq = false;
        sendq.pop_front();
        continue;
      }
      st = &cand;
      break;
    }
    if (st != nullptr) {
      std::uint64_t pos = st->tx_sent;
      for (std::size_t i = st->tx_cursor; i < st->tx.size() && nvec < kMaxVecs; ++i) {
        auto& chunk = st->tx[i];
        // `start` is how far into this chunk sending has reached. A chunk at offset 1,000 holding
        // 500 bytes, with tx_sent at 1,200, offers its last 300 bytes.
        std::uint64_t start = pos - chunk.offset;
        if (start >= chunk.data.size()) continue;
        vecs[nvec].base = chunk.data.data() + start;
        vecs[nvec].len = static_cast<std::size_t>(chunk.data.size() - start);
        offered += vecs[nvec].len;
        pos += vecs[nvec].len;
        ++nvec;
      }
      // FIN is requested only when this write offers every byte up to tx_end.
      if (st->tx_fin && st->tx_sent + offered == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // ndatalen stays -1 when ngtcp2 took no stream data.
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
        conn, &ps.path, &pi, buf + len, max_udp, &ndatalen, flags, st ? st->id : -1,
        nvec ? vecs : nullptr, nvec, ts);
    if (st != nullptr && ndatalen >= 0) {
      auto took = static_cast<std::uint64_t>(ndatalen);
      st->tx_sent += took;
      // The cursor moves past every chunk that has now been fully handed to ngtcp2. Such chunks
      // stay queued until acknowledged.
      while (st->tx_cursor < st->tx.size() &&
             st->tx[st->tx_cursor].offset + st->tx[st->tx_cursor].data.size() <= st->tx_sent)
        ++st->tx_cursor;
      // FIN counts as sent only if ngtcp2 accepted all offered bytes, since the flag covers the
      // last byte.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && took == offered) st->tx_fin_sent = true;
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (st == nullptr) break;
          // Only a flow-control block parks the stream, to be re-queued by extend_max_stream_data.
          // The other two errors simply drop it from the queue.
          st->blocked = nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED;
          if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !st->tx_reset) {
            // The peer sent STOP_SENDING; ngtcp2 0.12 reports no callback for it.
            st->tx_refused = true;
            st->writable.notify();
            send_space.notify();
          }
          st->in_sendq = false;
          sendq.pop_front();
          continue;
        // The packet is not complete yet. `len` is not advanced, so the next pass fills the same
        // packet with data from the next stream.
        case NGTCP2_ERR_WRITE_MORE:
          if (st != nullptr && !st->has_pending_send()) {
            st->in_sendq = false;
            sendq.pop_front();
          }
          continue;
        default:
          fatal = true;
          ngtcp2_connection_close_error ccerr{};
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite),
                                                                   nullptr, 0);
          fail_all(Error(fmt::format("conexión perdida: {}",
                                     ngtcp2_strerror(static_cast<int>(nwrite)))));
          enter_closing(ccerr);
          return 0;
      }
      // Reached only when one of the three stream errors above came back with no stream selected.
      break;  // a stream error without a stream: nothing sensible left to write
    }
    // Zero means ngtcp2 has nothing to send right now.
    if (nwrite == 0) break;
    if (st != nullptr) {
      // Round robin between streams, one packet at a time.
      sendq.pop_front();
      if (st->has_pending_send()) {
        sendq.push_back(streams.at(st->id));
      } else {
        st->in_sendq = false;
      }
    }
    auto n = static_cast<std::size_t>(nwrite);
    // The first packet of a batch fixes the segment size.
    if (pkts == 0) segment = n;
    // Packets of 1,200, 1,200 and then 1,250 bytes: the first 2,400 bytes are sent with segment
    // 1,200, the 1,250-byte packet moves to the front of buf, and 1,250 becomes the new segment.
    if (n > segment) {
      // Every segment of a batch but the last has one size: send what came
      // before and start a new batch with this larger packet.
      if (!ep->send(peer, std::span(buf, len), segment)) {
        // wait_for_send arranges for the connection to continue once the socket can take more.
        ep->wait_for_send(shared_from_this());
        // The socket is full: this packet is lost to the network, and ngtcp2
        // sends its contents again.
        return pkts;
      }
      std::memmove(buf, buf + len, n);
      len = 0;
      segment = n;
    }
    len += n;
    ++pkts;
    // A shorter packet ends a batch.
    if (n < segment || pkts >= max_pkts) break;
  }
  if (len > 0) {
    if (!ep->send(peer, std::span(buf, len), segment)) ep->wait_for_send(shared_from_this());
  }
  return pkts;
}

void ConnState::flush() {
  if (phase != ConnPhase::handshaking && phase != ConnPhase::established) return;
  if (ep->send_blocked()) {
    ep->wait_for_send(shared_from_this());
    return;
  }
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // The packet budget comes from ngtcp2's send quantum. A quantum of 12,000 with 1,200-byte
  // packets gives 10. The next line also caps it at 65,000 / 1,200 = 54 packets per send.
  std::size_t max_pkts = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_udp);
  max_pkts = std::min(max_pkts, kMaxBatchBytes / max_udp);
  std::size_t sent_total = 0;
  // Fill one send quantum in batches, then let the pacing timer take over.
  std::size_t budget = max_pkts;
  while (budget > 0) {
    bool fatal = false;
    std::size_t n = write_packets(ep->tx_buffer.data(), max_udp, ts, budget, fatal);
    if (fatal) return;
    sent_total += n;
    // Stop when nothing was written or the socket is full. The rest of the budget is not needed in
    // that case.
    if (n == 0 || ep->send_blocked()) break;
    budget -= std::min(budget, n);
  }
  // Tells ngtcp2's pacer when this burst went out, so the next expiry accounts for pacing.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnState::arm_timer() {
  if (phase != ConnPhase::handshaking && phase != ConnPhase::established) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // A timer already armed for an earlier moment stays: firing early only makes
  // ngtcp2 look at its timers and re-arm, which is cheaper than re-arming the
  // timer after every packet.
  if (expiry >= timer_expiry_ && timer_expiry_ != UINT64_MAX) return;
  if (expiry == timer_expiry_) return;
  timer_expiry_ = expiry;
  // ngtcp2 reports UINT64_MAX when no timer is needed.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  ngtcp2_tstamp now = now_ts();
  // An expiry already in the past fires at once rather than underflowing.
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(delay);
  timer_.async_wait(asio::bind_executor(ep->strand, [self = shared_from_this()](asio::error_code ec) {
    if (!ec) self->on_timer();
  }));
}

void ConnState::on_timer() {
  if (phase != ConnPhase::handshaking && phase != ConnPhase::established) return;
  // Marking the timer as unarmed lets the flush below re-arm it for ngtcp2's next expiry.
  timer_expiry_ = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Silence ends the connection without a word to the peer.
    CloseInfo info;
    info.reason = "tiempo de espera agotado";
    close_info = info;
    fail_all(Error("conexión inactiva: se agotó el tiempo de espera"));
    drop();
    return;
  }
  // Any other expiry error closes the connection with a CONNECTION_CLOSE.
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    fail_all(Error(fmt::format("conexión perdida: {}", ngtcp2_strerror(rv))));
    enter_closing(ccerr);
    return;
  }
  // Sends whatever the expiry produced, such as retransmissions or probes, and re-arms the timer.
  flush();
}

Result<std::shared_ptr<StreamState>> ConnState::open_stream(bool bidi) {
  if (failure_) return fail(*failure_);
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
  // Hitting the peer's stream limit is not an error. A null stream is returned, and the caller can
  // wait on stream_credit, which extend_max_local_streams wakes.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamState>();
  if (rv != 0) return fail(fmt::format("no se pudo abrir el stream: {}", ngtcp2_strerror(rv)));
  auto st = std::make_shared<StreamState>(ep->strand, id);
  streams.emplace(id, st);
  return st;
}

void ConnState::credit_read(StreamState& st, std::size_t n) {
  // Runs after the application consumed `n` bytes. The stream and connection windows are widened
  // by the same amount.
  if (n == 0 || st.closed || phase != ConnPhase::established) return;
  ngtcp2_conn_extend_max_stream_offset(conn, st.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

void ConnState::stop_reading(StreamState& st, std::uint64_t code) {
  if (st.rx_stopped) return;
  st.rx_stopped = true;
  st.rx.clear();
  st.rx_head = 0;
  // STOP_SENDING is sent only while the peer may still send. After a FIN or a reset, or on a
  // closed stream, the local buffer is dropped and no frame is sent.
  if (!st.closed && phase == ConnPhase::established && !st.rx_fin && !st.rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn, st.id, code);
    schedule_flush();
  }
  release_remote(st);
}

void ConnState::reset_writing(StreamState& st, std::uint64_t code) {
  if (st.tx_reset) return;
  st.tx_reset = true;
  // Data already buffered stays in `tx`. It is released when ngtcp2 closes the stream.
  if (!st.closed && phase == ConnPhase::established) {
    ngtcp2_conn_shutdown_stream_write(conn, st.id, code);
    schedule_flush();
  }
}

void ConnState::release_remote(StreamState& st) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream, so its slot is
  // handed back here once we are done with it; bidirectional slots come back
  // when ngtcp2 closes the stream.
  if (st.rx_credited || ngtcp2_conn_is_local_stream(conn, st.id)) return;
  bool uni = !ngtcp2_is_bidi_stream(st.id);
  // A peer's unidirectional stream is done once it has been reset or stopped, or once its FIN
  // arrived and every byte has been read.
  if (uni && !(st.rx_reset || st.rx_stopped || (st.rx_fin && st.rx.empty()))) return;
  if (!uni && !st.closed) return;
  // The flag is set even when no credit is sent below, so a connection past established never
  // returns a slot later.
  st.rx_credited = true;
  if (phase != ConnPhase::established) return;
  if (uni) {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
    // Nothing more will come from ngtcp2 for it; forget it once callers are done.
    asio::post(ep->strand, [self = shared_from_this(), id = st.id] { self->streams.erase(id); });
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  schedule_flush();
}

}  // namespace tavix::transport::detail
