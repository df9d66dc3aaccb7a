/*
 * Implements the viewer side of a session over one connection with two unidirectional streams. The
 * host's stream is accepted by read_challenge and then carries the verdict and the frames. The
 * viewer's stream is opened on the first write and carries the answer and the input messages.
 * Calls must follow that order, since read_verdict and receive_frame fail until read_challenge has
 * accepted the host stream. Frames are read into a payload buffer reused across calls and applied
 * to a BGRA image that is kept between frames and reset only when the frame size changes.
 */
#include "viewer/viewer_client.hpp"

#include <utility>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "transport/frame_decoder.hpp"

namespace tavix::tools {
namespace {
// Larger than any screen (16K); keeps the image below 1 GiB.
constexpr std::uint32_t MAX_SIDE = 16384;

// Little-endian u32 from four bytes; for example 00 04 00 00 gives 1024.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

struct ViewerConnection::State {
  std::shared_ptr<transport::Connection> connection;
  std::unique_ptr<transport::RecvStream> host_stream;  // challenge, verdict, frames
  std::unique_ptr<transport::SendStream> viewer_stream;  // answer, then viewer messages
  std::vector<std::uint8_t> image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The last frame payload's buffer, kept for the next one: a fresh
  // multi-megabyte buffer per frame costs a zero fill and page faults.
  std::unique_ptr<std::uint8_t[]> payload;
  std::size_t payload_capacity = 0;

  // Grows the buffer only when a payload is larger than any before it, and never shrinks it; new
  // memory is left uninitialised. For example, after a 3 MB payload a 2 MB one reuses the first 2
  // MB, while a 4 MB one reallocates.
  std::span<std::uint8_t> payload_buffer(std::size_t size) {
    if (payload_capacity < size) {
      payload.reset(new std::uint8_t[size]);
      payload_capacity = size;
    }
    return {payload.get(), size};
  }

  // Opens the viewer stream on first use. A failed open leaves it unset, so the next call tries
  // again.
  asio::awaitable<Result<transport::SendStream*>> viewer() {
    if (!viewer_stream) {
      auto opened = co_await connection->open_uni();
      if (!opened) co_return fail(std::move(opened.error()).context("no se pudo abrir el stream del visor"));
      viewer_stream = std::move(*opened);
    }
    co_return viewer_stream.get();
  }

  // Set only by read_challenge; before that, every read from the host fails here.
  Result<transport::RecvStream*> host() {
    if (!host_stream) return fail("el host aún no abrió su stream");
    return host_stream.get();
  }
};

// Hashes the 32 challenge bytes followed by the password's bytes, with no separator. An empty
// password hashes the challenge alone.
std::array<std::uint8_t, 32> answer_for(std::span<const std::uint8_t, 32> challenge,
                                        std::string_view password) {
  std::vector<std::uint8_t> input(challenge.begin(), challenge.end());
  input.insert(input.end(), password.begin(), password.end());
  std::array<std::uint8_t, 32> digest{};
  // SHA-256 over memory cannot fail once GnuTLS is loaded.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest.data());
  return digest;
}

ViewerConnection::ViewerConnection(std::shared_ptr<transport::Connection> connection)
    : state_(std::make_unique<State>()) {
  state_->connection = std::move(connection);
}
// Leaves state_ null, so every member except assignment and destruction needs a connection
// assigned first.
ViewerConnection::ViewerConnection() = default;
ViewerConnection::ViewerConnection(ViewerConnection&&) noexcept = default;
ViewerConnection& ViewerConnection::operator=(ViewerConnection&&) noexcept = default;
ViewerConnection::~ViewerConnection() = default;

asio::awaitable<Result<ViewerConnection>> ViewerConnection::connect(transport::Endpoint& ep,
                                                                     asio::ip::udp::endpoint host,
                                                                     std::vector<std::uint8_t> host_cert_der) {
  auto conn = co_await ep.connect(host, std::move(host_cert_der));
  if (!conn) co_return fail(std::move(conn.error()).context("no se pudo conectar con el host"));
  co_return ViewerConnection(std::shared_ptr<transport::Connection>(std::move(*conn)));
}

asio::awaitable<Result<std::array<std::uint8_t, 32>>> ViewerConnection::read_challenge() {
  auto accepted = co_await state_->connection->accept_uni();
  if (!accepted) co_return fail(std::move(accepted.error()).context("el host no abrió su stream"));
  state_->host_stream = std::move(*accepted);
  std::array<std::uint8_t, 32> challenge{};
  auto read = co_await state_->host_stream->read_exact(challenge);
  if (!read) co_return fail(std::move(read.error()).context("no llegó el reto"));
  co_return challenge;
}

// authenticate leaves finish_after false, so the same stream can carry input messages afterwards;
// passing true ends the viewer stream after the answer.
asio::awaitable<Result<>> ViewerConnection::send_answer(std::span<const std::uint8_t> bytes, bool finish_after) {
  auto stream = co_await state_->viewer();
  if (!stream) co_return fail(std::move(stream.error()));
  auto written = co_await (*stream)->write_all(bytes);
  if (!written) co_return fail(std::move(written.error()).context("no se pudo enviar la respuesta"));
  if (finish_after) {
    auto finished = co_await (*stream)->finish();
    if (!finished) co_return fail(std::move(finished.error()).context("no se pudo cerrar el stream del visor"));
  }
  co_return Result<>{};
}

asio::awaitable<Result<std::uint8_t>> ViewerConnection::read_verdict() {
  auto host = state_->host();
  if (!host) co_return fail(std::move(host.error()));
  std::array<std::uint8_t, 1> verdict{};
  auto read = co_await (*host)->read_exact(verdict);
  if (!read) co_return fail(std::move(read.error()).context("no llegó el veredicto"));
  co_return verdict[0];
}

// Any verdict byte other than 1, for example 0, is reported as a rejected password.
asio::awaitable<Result<>> ViewerConnection::authenticate(std::string_view password) {
  auto challenge = co_await read_challenge();
  if (!challenge) co_return fail(std::move(challenge.error()));
  auto answer = answer_for(*challenge, password);
  auto sent = co_await send_answer(answer);
  if (!sent) co_return fail(std::move(sent.error()));
  auto verdict = co_await read_verdict();
  if (!verdict) co_return fail(std::move(verdict.error()));
  if (*verdict != 1) co_return fail("contraseña rechazada por el host");
  co_return Result<>{};
}

asio::awaitable<Result<FrameStats>> ViewerConnection::receive_frame() {
  auto host = state_->host();
  if (!host) co_return fail(std::move(host.error()));
  // The frame message (width, height, length, payload), read as the codec's
  // read_frame_message does but into the kept buffer.
  std::array<std::uint8_t, 12> header{};
  if (auto r = co_await (*host)->read_exact(header); !r) co_return fail(std::move(r.error()));
  const std::uint32_t width = load_u32(header.data());
  const std::uint32_t height = load_u32(header.data() + 4);
  const std::uint32_t length = load_u32(header.data() + 8);
  // The length is checked before the buffer is sized, so a bad header cannot force a huge
  // allocation; the payload is then read whole.
  if (length > transport::MAX_FRAME_PAYLOAD)
    co_return fail(fmt::format("mensaje de imagen demasiado grande: {} bytes", length));
  State& s = *state_;
  std::span<std::uint8_t> payload = s.payload_buffer(length);
  if (auto r = co_await (*host)->read_exact(payload); !r) co_return fail(std::move(r.error()));

  // The image is rebuilt only when the size changes, so a same-size frame is applied on top of the
  // previous pixels. For example, a first 1920x1080 frame sets 1920*1080*4 = 8,294,400 zero bytes.
  if (width != s.width || height != s.height) {
    // A corrupt or hostile size must not make the viewer allocate gigabytes.
    if (width > MAX_SIDE || height > MAX_SIDE)
      co_return fail(fmt::format("fotograma demasiado grande: {}x{}", width, height));
    s.image.assign(std::size_t{width} * height * 4, 0);
    s.width = width;
    s.height = height;
  }
  auto applied = transport::apply_frame_payload(s.image, s.width, s.height, payload);
  if (!applied) co_return fail(std::move(applied.error()).context("fotograma no válido"));
  // The payload was checked by apply_frame_payload: it starts with the tile count.
  co_return FrameStats{width, height, length, load_u32(payload.data())};
}

const std::vector<std::uint8_t>& ViewerConnection::image() const { return state_->image; }
std::uint32_t ViewerConnection::width() const { return state_->width; }
std::uint32_t ViewerConnection::height() const { return state_->height; }

asio::awaitable<Result<>> ViewerConnection::send(const transport::InputMsg& msg) {
  auto stream = co_await state_->viewer();
  if (!stream) co_return fail(std::move(stream.error()));
  co_return co_await transport::write_viewer_message(**stream, msg);
}

// Writes the bytes as given, without the message encoding that send applies.
asio::awaitable<Result<>> ViewerConnection::send_raw(std::span<const std::uint8_t> bytes) {
  auto stream = co_await state_->viewer();
  if (!stream) co_return fail(std::move(stream.error()));
  co_return co_await (*stream)->write_all(bytes);
}

asio::awaitable<transport::CloseInfo> ViewerConnection::closed() { return state_->connection->closed(); }

void ViewerConnection::close() { state_->connection->close(0, ""); }

transport::Connection& ViewerConnection::connection() { return *state_->connection; }
// Returns a shared owner, so the connection can outlive this object.
std::shared_ptr<transport::Connection> ViewerConnection::shared_connection() const { return state_->connection; }

}  // namespace tavix::tools
