// The public face of the endpoint: connections, streams and incoming
// attempts as handles whose operations run on the endpoint's strand.
#include "transport/quic/endpoint.hpp"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "transport/quic/engine.hpp"

namespace tavix::transport {
namespace {

using detail::ConnPhase;
using detail::ConnState;
using detail::EndpointCore;
using detail::StreamState;

// Bytes per chunk kept for sending; small writes are gathered up to this.
constexpr std::size_t kChunk = 64 * 1024;

// Declared ahead because ConnImpl and make_conn hold a shared_ptr to EndpointHandle before its
// definition further down.
class EndpointHandle;

// Runs a coroutine on the strand and resumes the caller on its own executor.
// The work is always a plain coroutine function: g++ 12 destroys the captures
// of a coroutine lambda handed to co_spawn twice.
template <class T>
auto on_strand(const detail::Strand& strand, asio::awaitable<T> work) {
  // The strand serialises every access to engine state; use_awaitable completes on the awaiting
  // coroutine's executor, so the caller gets the work's return value, or its exception, back on
  // its own executor.
  return asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// A connection handle that holds the EndpointHandle. Because ~EndpointHandle posts close(), the
// endpoint stays open for as long as any connection handle, or any stream handle holding one, is
// alive.
class ConnImpl final : public QuicConnection {
 public:
  ConnImpl(std::shared_ptr<EndpointHandle> ep, std::shared_ptr<ConnState> st);
  // The lambda captures a copy of state_, so the ConnState outlives this handle until the posted
  // close_app(0, "") has run on the strand.
  ~ConnImpl() override {
    // The last handle gone: nobody can use the connection any more.
    asio::post(state_->ep->strand, [st = state_] { st->close_app(0, ""); });
  }

  asio::ip::udp::endpoint peer_address() const override { return state_->peer; }
  // Returns the copy taken by take_peer_cert, which is empty until the handshake has succeeded
  // through connect() or handshake().
  std::vector<std::uint8_t> peer_certificate_der() const override { return peer_cert_; }

  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override;
  asio::awaitable<Result<BidiStream>> open_bidi() override;
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override;
  asio::awaitable<Result<BidiStream>> accept_bidi() override;
  // Fire-and-forget. The reason is copied into a std::string because the caller's string_view may
  // be gone before the strand runs the job.
  void close(std::uint64_t code, std::string_view reason) override {
    asio::post(state_->ep->strand,
               [st = state_, code, r = std::string(reason)] { st->close_app(code, r); });
  }
  asio::awaitable<CloseInfo> closed() override;

  const std::shared_ptr<ConnState>& state() const { return state_; }
  // Stream handles get this shared_ptr so the connection handle lives as long as its streams; it
  // is non-null only for objects built through make_conn.
  std::shared_ptr<ConnImpl> self() { return self_.lock(); }
  void set_self(const std::shared_ptr<ConnImpl>& s) { self_ = s; }
  // Copies the certificate out of ConnState so peer_certificate_der reads only this object's own
  // member.
  void take_peer_cert() { peer_cert_ = state_->peer_cert; }

 private:
  asio::awaitable<Result<std::shared_ptr<StreamState>>> open(bool bidi);
  asio::awaitable<Result<std::shared_ptr<StreamState>>> accept(bool bidi);

  std::shared_ptr<EndpointHandle> ep_;
  std::shared_ptr<ConnState> state_;
  // Weak, so the object does not keep itself alive through a reference cycle.
  std::weak_ptr<ConnImpl> self_;
  std::vector<std::uint8_t> peer_cert_;
};

// Builds with make_shared and then records the weak self-reference; a ConnImpl built without
// set_self would hand null connections to its stream handles.
std::shared_ptr<ConnImpl> make_conn(std::shared_ptr<EndpointHandle> ep,
                                    std::shared_ptr<ConnState> st) {
  auto c = std::make_shared<ConnImpl>(std::move(ep), std::move(st));
  c->set_self(c);
  return c;
}

class SendStreamImpl final : public QuicSendStream {
 public:
  SendStreamImpl(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  // The job only marks FIN when the stream was not already finished, reset or closed, so a stream
  // written and then dropped still ends normally. This includes a stream that was never written
  // to.
  ~SendStreamImpl() override {
    // Dropped without finish(): the peer still sees a clean end.
    asio::post(conn_->state()->ep->strand, [c = conn_->state(), st = st_] {
      if (!st->tx_fin && !st->tx_reset && !st->closed) {
        st->tx_fin = true;
        c->enqueue_send(*st);
      }
    });
  }

  asio::awaitable<Result<>> write_all(std::span<const std::uint8_t> data) override {
    // Returns success without visiting the strand, so an empty write reports no error even on a
    // failed stream.
    if (data.empty()) co_return Result<>{};
    auto c = conn_->state();
    auto st = st_;
    // data is a span; the caller's buffer is read on the strand and must stay valid until this
    // co_await returns.
    co_return co_await on_strand(c->ep->strand, write_on_strand(c, st, data));
  }

  static asio::awaitable<Result<>> write_on_strand(std::shared_ptr<ConnState> c,
                                                  std::shared_ptr<StreamState> st,
                                                  std::span<const std::uint8_t> data) {
      std::size_t done = 0;
      // tx_buffered lives on the ConnState, so this window limits the bytes buffered across all
      // streams of the connection, not per stream.
      const std::uint64_t window = c->ep->cfg.settings.conn_send_window;
      while (done < data.size()) {
        // Checked on every pass, because a wait on send_space can end after the stream was stopped
        // or reset, or the connection failed.
        if (auto e = write_error(*c, *st)) co_return fail(*e);
        // The guard avoids unsigned wrap-around when tx_buffered exceeds the window. For example,
        // a window of 1048576 with 1040000 buffered leaves 8576 bytes of room.
        std::uint64_t room = window > c->tx_buffered ? window - c->tx_buffered : 0;
        if (room == 0) {
          co_await c->send_space.wait();
          continue;
        }
        // n is the smallest of what is left, the room and one chunk. With 200000 bytes left and
        // ample room, the first pass takes 65536 bytes.
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({data.size() - done, room, kChunk}));
        const std::uint8_t* src = data.data() + done;
        // Gather into the last chunk while ngtcp2 has not seen any of it.
        if (!st->tx.empty() && st->tx.back().offset >= st->tx_sent &&
            st->tx.back().data.size() + n <= kChunk) {
          st->tx.back().data.insert(st->tx.back().data.end(), src, src + n);
        } else {
          // A new chunk starts at tx_end, the stream offset of the next byte, so chunks remain
          // contiguous in offset order.
          st->tx.push_back(StreamState::Chunk{st->tx_end, std::vector<std::uint8_t>(src, src + n)});
        }
        st->tx_end += n;
        c->tx_buffered += n;
        done += n;
        // Enqueued after each chunk, so large writes can start sending before the whole span has
        // been buffered.
        c->enqueue_send(*st);
      }
      co_return Result<>{};
  }

  asio::awaitable<Result<>> finish() override {
    auto c = conn_->state();
    co_return co_await on_strand(c->ep->strand, finish_on_strand(c, st_));
  }

  static asio::awaitable<Result<>> finish_on_strand(std::shared_ptr<ConnState> c,
                                                   std::shared_ptr<StreamState> st) {
    // Tested before write_error, which treats tx_fin as an error; this makes a repeated finish()
    // succeed quietly.
    if (st->tx_fin) co_return Result<>{};
    if (auto e = write_error(*c, *st)) co_return fail(*e);
    st->tx_fin = true;
    c->enqueue_send(*st);
    co_return Result<>{};
  }

  // Fire-and-forget, with no way for the caller to learn when the reset has been applied.
  void reset(std::uint64_t code) override {
    asio::post(conn_->state()->ep->strand,
               [c = conn_->state(), st = st_, code] { c->reset_writing(*st, code); });
  }

 private:
  // The order of the checks picks the message. A stop with a code wins over a refusal; a finished
  // stream reports that before any connection failure; closed is checked last.
  static std::optional<Error> write_error(const ConnState& c, const StreamState& st) {
    if (st.tx_stopped)
      return Error(fmt::format("el par dejó de leer el stream (código {})", *st.tx_stopped));
    if (st.tx_refused) return Error("el par dejó de leer el stream");
    if (st.tx_reset) return Error("el stream fue reiniciado");
    if (st.tx_fin) return Error("el stream ya estaba terminado");
    if (c.failure()) return *c.failure();
    if (st.closed) return Error("el stream está cerrado");
    return std::nullopt;
  }

  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

class RecvStreamImpl final : public QuicRecvStream {
 public:
  RecvStreamImpl(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  // If the peer already ended the stream, the unread bytes are dropped and credited back. rx_head
  // bytes of the front chunk were already read: chunks of 100 and 50 with rx_head 30 credit 120.
  // Otherwise the handle asks the peer to stop with code 0.
  ~RecvStreamImpl() override {
    asio::post(conn_->state()->ep->strand, [c = conn_->state(), st = st_] {
      if (st->rx_fin || st->rx_reset) {
        std::size_t left = 0;
        for (auto& chunk : st->rx) left += chunk.size();
        st->rx.clear();
        c->credit_read(*st, left - std::min(left, st->rx_head));
        st->rx_head = 0;
        c->release_remote(*st);
      } else {
        c->stop_reading(*st, 0);
      }
    });
  }

  asio::awaitable<Result<>> read_exact(std::span<std::uint8_t> out) override {
    // An empty read succeeds without checking stream or connection state.
    if (out.empty()) co_return Result<>{};
    auto c = conn_->state();
    auto st = st_;
    co_return co_await on_strand(c->ep->strand, read_on_strand(c, st, out));
  }

  static asio::awaitable<Result<>> read_on_strand(std::shared_ptr<ConnState> c,
                                                 std::shared_ptr<StreamState> st,
                                                 std::span<std::uint8_t> out) {
      std::size_t filled = 0;
      for (;;) {
        std::size_t taken = 0;
        while (filled < out.size() && !st->rx.empty()) {
          auto& front = st->rx.front();
          // rx_head is the read position inside the front chunk. With 10 bytes wanted and an
          // 8-byte front chunk at rx_head 3, n is 5 and the chunk is popped.
          std::size_t n = std::min(out.size() - filled, front.size() - st->rx_head);
          std::memcpy(out.data() + filled, front.data() + st->rx_head, n);
          filled += n;
          taken += n;
          st->rx_head += n;
          if (st->rx_head == front.size()) {
            st->rx.pop_front();
            st->rx_head = 0;
          }
        }
        // Credits only what this pass consumed, which may be zero.
        c->credit_read(*st, taken);
        // Releases the stream once the peer's FIN has arrived and every buffered byte has been
        // read.
        if (st->rx.empty() && st->rx_fin) c->release_remote(*st);
        // Checked before the error states, so a read that buffered data fully satisfies succeeds
        // even if the stream was later reset or the connection failed.
        if (filled == out.size()) co_return Result<>{};
        if (st->rx_reset)
          co_return fail(fmt::format("el par reinició el stream (código {})", *st->rx_reset));
        // A short read fails here, and the bytes already copied remain consumed from the stream.
        if (st->rx_fin) co_return fail("el stream terminó antes de tiempo");
        if (st->rx_stopped) co_return fail("el stream ya no se lee");
        if (c->failure()) co_return fail(*c->failure());
        // After a wake-up the loop copies again and rechecks every end condition.
        co_await st->readable.wait();
      }
  }

  void stop(std::uint64_t code) override {
    asio::post(conn_->state()->ep->strand,
               [c = conn_->state(), st = st_, code] { c->stop_reading(*st, code); });
  }

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

// An incoming connection attempt whose handshake has not yet been awaited; handshake() yields the
// usable connection.
class IncomingImpl final : public Incoming {
 public:
  explicit IncomingImpl(std::shared_ptr<ConnImpl> conn) : conn_(std::move(conn)) {}
  asio::ip::udp::endpoint peer_address() const override { return conn_->peer_address(); }
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> handshake() override;

 private:
  std::shared_ptr<ConnImpl> conn_;
};

class EndpointHandle final : public Endpoint, public std::enable_shared_from_this<EndpointHandle> {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~EndpointHandle() override { close(); }

  asio::ip::udp::endpoint local_address() const override { return core_->local; }

  // Yields nullopt only when the endpoint is closed.
  asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() override {
    auto conn = co_await on_strand(core_->strand, accept_on_strand(shared_from_this(), core_));
    if (!conn) co_return std::nullopt;
    co_return std::make_unique<IncomingImpl>(std::move(conn));
  }

  static asio::awaitable<std::shared_ptr<ConnImpl>> accept_on_strand(
      std::shared_ptr<EndpointHandle> self, std::shared_ptr<EndpointCore> core) {
    for (;;) {
      // Tested before the queue, so attempts still pending after close are never handed out.
      if (core->closed) co_return nullptr;
      if (!core->pending_incoming.empty()) {
        auto st = std::move(core->pending_incoming.front());
        core->pending_incoming.pop_front();
        co_return make_conn(self, std::move(st));
      }
      co_await core->incoming.wait();
    }
  }

  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
      asio::ip::udp::endpoint remote,
      std::optional<std::vector<std::uint8_t>> trust_override) override {
    co_return co_await on_strand(
        core_->strand, connect_on_strand(shared_from_this(), core_, remote, std::move(trust_override)));
  }

  static asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect_on_strand(
      std::shared_ptr<EndpointHandle> self, std::shared_ptr<EndpointCore> core,
      asio::ip::udp::endpoint remote, std::optional<std::vector<std::uint8_t>> trust) {
          if (core->closed) co_return fail("endpoint cerrado");
          // A remote of the other address family than the bound socket, such as IPv4 on an IPv6
          // socket, is refused before any state is built.
          if (remote.protocol() != core->local.protocol())
            co_return fail(fmt::format("la dirección {} no es de la familia del socket",
                                       remote.address().to_string()));
          // An override replaces the endpoint's trust only for this one connection.
          detail::Credentials creds = core->client_creds;
          if (trust) {
            auto c = detail::make_client_credentials(*trust);
            if (!c) co_return fail(c.error());
            creds = std::move(*c);
          }
          // creds is empty when the endpoint was made without a trusted certificate and no
          // override was given.
          if (!creds) co_return fail("no hay certificado de confianza para conexiones salientes");
          auto st = std::make_shared<ConnState>(core, false, remote);
          if (auto r = st->init_client(creds); !r) {
            core->remove_conn(*st);
            co_return fail(r.error());
          }
          // Made before waiting, so if the handshake fails the handle is destroyed on return and
          // its destructor posts close_app.
          auto conn = make_conn(self, st);
          // Sends the first handshake packets; phase_changed is awaited only afterwards.
          st->flush();
          while (st->phase == ConnPhase::handshaking && !st->failure()) co_await st->phase_changed.wait();
          if (st->phase != ConnPhase::established) {
            co_return fail(Error(fmt::format("no se pudo conectar con {}:{}",
                                             remote.address().to_string(), remote.port()),
                                 st->failure() ? *st->failure() : Error("conexión cerrada")));
          }
          conn->take_peer_cert();
          co_return std::shared_ptr<QuicConnection>(conn);
  }

  // Posted, so the core closes on the strand after any jobs already queued.
  void close() override {
    asio::post(core_->strand, [core = core_] { core->close(); });
  }

 private:
  std::shared_ptr<EndpointCore> core_;
};

ConnImpl::ConnImpl(std::shared_ptr<EndpointHandle> ep, std::shared_ptr<ConnState> st)
    : ep_(std::move(ep)), state_(std::move(st)) {}

asio::awaitable<Result<std::shared_ptr<StreamState>>> open_on_strand(std::shared_ptr<ConnState> c,
                                                                      bool bidi) {
  // open_stream returns an error, a stream, or null when no stream can be opened yet; only the
  // null case waits for stream_credit and retries.
  for (;;) {
    auto st = c->open_stream(bidi);
    if (!st || *st) co_return st;
    co_await c->stream_credit.wait();  // the peer's stream limit is reached
  }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_on_strand(
    std::shared_ptr<ConnState> c, bool bidi) {
  for (;;) {
    auto& queue = bidi ? c->accept_bidi : c->accept_uni;
    // Queued streams are handed out before the failure check, so streams that arrived before a
    // failure can still be accepted.
    if (!queue.empty()) {
      auto st = std::move(queue.front());
      queue.pop_front();
      co_return st;
    }
    if (c->failure()) co_return fail(*c->failure());
    co_await c->incoming_streams.wait();
  }
}

asio::awaitable<CloseInfo> closed_on_strand(std::shared_ptr<ConnState> c) {
  while (c->phase == ConnPhase::handshaking || c->phase == ConnPhase::established)
    co_await c->phase_changed.wait();
  // Yields a default CloseInfo when the connection ended without close_info being set.
  co_return c->close_info.value_or(CloseInfo{});
}

asio::awaitable<Result<>> handshake_on_strand(std::shared_ptr<ConnState> c) {
  while (c->phase == ConnPhase::handshaking && !c->failure()) co_await c->phase_changed.wait();
  // Any phase other than established after the wait counts as failure, including a close with no
  // recorded error.
  if (c->phase == ConnPhase::established) co_return Result<>{};
  co_return fail(Error("el handshake con el visor falló",
                       c->failure() ? *c->failure() : Error("conexión cerrada")));
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnImpl::open(bool bidi) {
  co_return co_await on_strand(state_->ep->strand, open_on_strand(state_, bidi));
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnImpl::accept(bool bidi) {
  co_return co_await on_strand(state_->ep->strand, accept_on_strand(state_, bidi));
}

asio::awaitable<Result<std::unique_ptr<SendStream>>> ConnImpl::open_uni() {
  auto st = co_await open(false);
  if (!st) co_return fail(st.error());
  // self() lets the stream handle keep this connection handle alive.
  co_return std::make_unique<SendStreamImpl>(self(), std::move(*st));
}

asio::awaitable<Result<BidiStream>> ConnImpl::open_bidi() {
  auto st = co_await open(true);
  if (!st) co_return fail(st.error());
  // Both halves share the same StreamState; each half's destructor independently ends its own
  // direction.
  BidiStream b;
  b.send = std::make_unique<SendStreamImpl>(self(), *st);
  b.recv = std::make_unique<RecvStreamImpl>(self(), *st);
  co_return b;
}

asio::awaitable<Result<std::unique_ptr<RecvStream>>> ConnImpl::accept_uni() {
  auto st = co_await accept(false);
  if (!st) co_return fail(st.error());
  co_return std::make_unique<RecvStreamImpl>(self(), std::move(*st));
}

asio::awaitable<Result<BidiStream>> ConnImpl::accept_bidi() {
  auto st = co_await accept(true);
  if (!st) co_return fail(st.error());
  BidiStream b;
  b.send = std::make_unique<SendStreamImpl>(self(), *st);
  b.recv = std::make_unique<RecvStreamImpl>(self(), *st);
  co_return b;
}

asio::awaitable<CloseInfo> ConnImpl::closed() {
  co_return co_await on_strand(state_->ep->strand, closed_on_strand(state_));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> IncomingImpl::handshake() {
  auto conn = conn_;
  // Waits on the strand; the certificate is copied only after an established phase.
  auto ok = co_await on_strand(conn->state()->ep->strand, handshake_on_strand(conn->state()));
  if (!ok) co_return fail(ok.error());
  conn->take_peer_cert();
  co_return std::shared_ptr<QuicConnection>(conn);
}

}  // namespace

// Server credentials are built first, so a bad certificate or key fails before any core or socket
// exists.
Result<std::shared_ptr<Endpoint>> make_endpoint(asio::any_io_executor ex,
                                                asio::ip::udp::endpoint listen,
                                                EndpointConfig cfg) {
  std::optional<detail::Credentials> server;
  if (cfg.server_identity) {
    auto creds = detail::make_server_credentials(cfg.server_identity->cert_der,
                                                 cfg.server_identity->key_der);
    if (!creds) return fail(creds.error());
    server = std::move(*creds);
  }
  auto core = std::make_shared<EndpointCore>(ex, cfg);
  core->cfg.server_identity.reset();  // the credentials hold the key from here on
  detail::Credentials client;
  // With no trusted certificate the client credentials stay empty, and every connect() then needs
  // a trust override.
  if (!cfg.trusted_cert_der.empty()) {
    auto creds = detail::make_client_credentials(cfg.trusted_cert_der);
    if (!creds) return fail(creds.error());
    client = std::move(*creds);
  }
  if (auto r = core->open(listen, std::move(client), std::move(server)); !r) return fail(r.error());
  // start() runs only after open() succeeded; a failed open returns without starting the core.
  core->start();
  return std::shared_ptr<Endpoint>(std::make_shared<EndpointHandle>(core));
}

Result<HostEndpoint> make_host_endpoint(asio::any_io_executor ex, asio::ip::udp::endpoint listen,
                                        std::span<const std::uint8_t> rendezvous_cert_der,
                                        TransportSettings settings) {
  // The identity is loaded from, or created into, these two files before the trusted certificate
  // is checked.
  auto identity = load_or_create_identity("rd-identity-cert.der", "rd-identity-key.der");
  if (!identity) return fail(identity.error());
  HostEndpoint out;
  // The host certificate is copied out before the identity is moved into the config and its key
  // ends up in the credentials.
  out.host_cert_der = identity->cert_der;
  EndpointConfig cfg;
  cfg.server_identity = std::move(*identity);
  cfg.trusted_cert_der.assign(rendezvous_cert_der.begin(), rendezvous_cert_der.end());
  // An empty rendezvous certificate is refused here instead of producing an endpoint that cannot
  // connect out.
  if (cfg.trusted_cert_der.empty()) return fail("certificado de confianza no válido: vacío");
  cfg.settings = settings;
  auto ep = make_endpoint(std::move(ex), listen, std::move(cfg));
  if (!ep) return fail(ep.error());
  out.endpoint = std::move(*ep);
  return out;
}

}  // namespace tavix::transport
