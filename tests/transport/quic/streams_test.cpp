// Data on streams of both kinds, both ways, between two endpoints.
#include <cstring>
#include <string>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace tavix::transport::testing {
namespace {

// Copies the characters of s into a byte vector, so text literals can be passed straight to
// write_all.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads exactly n bytes into a string. If read_exact fails, including when the stream ends before
// n bytes, the error is returned instead of a partial string.
asio::awaitable<Result<std::string>> read_string(RecvStream& r, std::size_t n) {
  std::string out(n, '\0');
  auto ok = co_await r.read_exact(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  if (!ok) co_return fail(ok.error());
  co_return out;
}

// Adds nothing to ConnectedPairTest. The tests use its pair_, identity_, client_ and server_
// members as they were set up before each test.
class StreamsTest : public ConnectedPairTest {};

TEST_F(StreamsTest, HandshakePresentsTheServerCertificate) {
  // The client must see the server's certificate byte for byte.
  EXPECT_EQ(pair_.client->peer_certificate_der(), identity_.cert_der);
  EXPECT_TRUE(pair_.server->peer_certificate_der().empty());  // no client certificate
  // The server's view of the client is compared by port only, while the client's view of the
  // server must equal the server endpoint's whole local address.
  EXPECT_EQ(pair_.server->peer_address().port(), client_->local_address().port());
  EXPECT_EQ(pair_.client->peer_address(), server_->local_address());
}

TEST_F(StreamsTest, BothKindsCarryDataBothWaysAndFinishIsEndOfStream) {
  run([&]() -> asio::awaitable<void> {
    // Server to client on a unidirectional stream.
    auto uni = co_await pair_.server->open_uni();
    EXPECT_TRUE(uni);
    // Two writes followed by one 10-byte read show that the reader sees one continuous byte run,
    // not separate messages.
    EXPECT_TRUE(co_await (*uni)->write_all(bytes("hola ")));
    EXPECT_TRUE(co_await (*uni)->write_all(bytes("visor")));
    // The stream is finished before the client accepts it, so both the data and the end must wait
    // for the reader.
    EXPECT_TRUE(co_await (*uni)->finish());
    auto in = co_await pair_.client->accept_uni();
    EXPECT_TRUE(in);
    auto text = co_await read_string(**in, 10);
    EXPECT_EQ(text.value_or("?"), "hola visor");
    // All 10 bytes are already consumed, so asking for one more byte must fail at the finish.
    auto past_end = co_await read_string(**in, 1);
    EXPECT_FALSE(past_end);
    if (!past_end) {
      EXPECT_EQ(past_end.error().message(), "el stream terminó antes de tiempo");
    }

    // Client to server and back on a bidirectional stream.
    auto bidi = co_await pair_.client->open_bidi();
    EXPECT_TRUE(bidi);
    // The write comes before accept_bidi, so the server accepts a stream that already carries
    // data.
    EXPECT_TRUE(co_await bidi->send->write_all(bytes("pregunta")));
    auto srv = co_await pair_.server->accept_bidi();
    EXPECT_TRUE(srv);
    EXPECT_EQ((co_await read_string(*srv->recv, 8)).value_or("?"), "pregunta");
    EXPECT_TRUE(co_await srv->send->write_all(bytes("respuesta")));
    EXPECT_TRUE(co_await srv->send->finish());
    EXPECT_EQ((co_await read_string(*bidi->recv, 9)).value_or("?"), "respuesta");
    // A read across the end gets the bytes that exist, then the premature end.
    EXPECT_TRUE(co_await bidi->send->write_all(bytes("ab")));
    EXPECT_TRUE(co_await bidi->send->finish());
    // Only "ab" and the finish remain, so a 3-byte read_exact fails even though 2 bytes exist.
    auto partial = co_await read_string(*srv->recv, 3);
    EXPECT_FALSE(partial);
  }());
}

// Sends `total` pseudo-random bytes and returns their SHA-256.
asio::awaitable<std::vector<std::uint8_t>> send_pattern(SendStream& out, std::size_t total,
                                                       std::uint32_t seed) {
  // Each generated block is 256 KiB. The last block is cut down to whatever is left of total.
  std::vector<std::uint8_t> block(256 * 1024);
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  std::uint32_t x = seed;
  for (std::size_t sent = 0; sent < total;) {
    for (auto& b : block) {
      // Each byte is the top 8 bits of a linear congruential state started from seed, so every
      // stream and direction gets its own repeatable pattern.
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    // With total = 100 MiB, this is exactly 400 full blocks, because 104,857,600 / 262,144 = 400.
    std::size_t n = std::min(block.size(), total - sent);
    // Only the n bytes that are sent get hashed, so the digest covers exactly what the receiver
    // should see.
    gnutls_hash(h, block.data(), n);
    auto ok = co_await out.write_all(std::span(block.data(), n));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().chain());
    // After a failed write the loop stops. The stream is still finished, and the digest covers
    // only the blocks that were written.
    if (!ok) break;
    sent += n;
  }
  EXPECT_TRUE(co_await out.finish());
  std::vector<std::uint8_t> digest(32);
  // Writes the 32-byte SHA-256 into digest and releases h.
  gnutls_hash_deinit(h, digest.data());
  co_return digest;
}

// Reads exactly `total` bytes, checks the end follows, and returns their SHA-256.
asio::awaitable<std::vector<std::uint8_t>> receive_digest(RecvStream& in, std::size_t total) {
  // For 100 MiB the reader makes 1048 reads of 100,000 bytes plus one of 57,600 bytes. Its
  // boundaries therefore never line up with the sender's 262,144-byte writes.
  std::vector<std::uint8_t> block(100 * 1000);  // not a multiple of the sender's writes
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  for (std::size_t got = 0; got < total;) {
    std::size_t n = std::min(block.size(), total - got);
    auto ok = co_await in.read_exact(std::span(block.data(), n));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().chain());
    if (!ok) break;
    gnutls_hash(h, block.data(), n);
    got += n;
  }
  std::uint8_t extra;
  // If a byte followed the data, the test would fail here even when the digests match.
  EXPECT_FALSE(co_await in.read_exact(std::span(&extra, 1)));  // the end, right after the data
  std::vector<std::uint8_t> digest(32);
  gnutls_hash_deinit(h, digest.data());
  co_return digest;
}

// Takes the stream by shared_ptr, so the spawned coroutine keeps it alive after the test has moved
// it out of the pair.
asio::awaitable<std::vector<std::uint8_t>> send_on(std::shared_ptr<SendStream> out,
                                                  std::size_t total, std::uint32_t seed) {
  co_return co_await send_pattern(*out, total, seed);
}

asio::awaitable<std::vector<std::uint8_t>> receive_on(std::shared_ptr<RecvStream> in,
                                                     std::size_t total) {
  co_return co_await receive_digest(*in, total);
}

TEST_F(StreamsTest, HundredMebibytesEachWayArriveIntact) {
  // 100 << 20 = 104,857,600 bytes in each direction.
  constexpr std::size_t kTotal = 100u << 20;
  auto bidi = run(pair_.client->open_bidi());
  ASSERT_TRUE(bidi);
  // The upload is spawned before the server accepts, so it is already sending while the server
  // side is still being set up.
  auto up_sent = spawn(send_on(std::move(bidi->send), kTotal, 1));
  auto srv = run(pair_.server->accept_bidi());
  ASSERT_TRUE(srv);
  auto up_got = spawn(receive_on(std::move(srv->recv), kTotal));
  auto down_sent = spawn(send_on(std::move(srv->send), kTotal, 2));
  auto down_got = spawn(receive_on(std::move(bidi->recv), kTotal));
  // Each sender's digest must equal its receiver's. Seeds 1 and 2 give the two directions
  // different data.
  EXPECT_EQ(wait(up_sent), wait(up_got));
  EXPECT_EQ(wait(down_sent), wait(down_got));
}

TEST_F(StreamsTest, EightStreamsAtOnceShareTheConnection) {
  constexpr int kStreams = 8;
  // 16 << 20 = 16,777,216 bytes per stream, or 128 MiB over all eight streams.
  constexpr std::size_t kEach = 16u << 20;  // more than the send window over all
  std::vector<std::future<std::vector<std::uint8_t>>> sent, got;
  for (int i = 0; i < kStreams; ++i) {
    auto bidi = run(pair_.client->open_bidi());
    ASSERT_TRUE(bidi);
    // Seed i gives each stream its own pattern, so bytes delivered to the wrong stream would
    // change that stream's digest.
    sent.push_back(spawn(send_on(std::move(bidi->send), kEach, static_cast<std::uint32_t>(i))));
    auto srv = run(pair_.server->accept_bidi());
    ASSERT_TRUE(srv);
    got.push_back(spawn(receive_on(std::move(srv->recv), kEach)));
  }
  // The index is added to the failure message to show which stream mismatched.
  for (int i = 0; i < kStreams; ++i)
    EXPECT_EQ(wait(sent[static_cast<std::size_t>(i)]), wait(got[static_cast<std::size_t>(i)])) << i;
}

}  // namespace
}  // namespace tavix::transport::testing
