/*
 * Checks the rendezvous wire format. Each request, reply and notice is written to a collecting
 * stream and compared byte for byte with an encoding built from concat and str. It is then read
 * back from a byte stream and compared to the original. Further cases check the exact error text
 * for unknown tags, bad addresses and streams that end early, the debug text of replies, and
 * socket-address parsing and formatting on their own.
 */
#include "transport/rendezvous_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "transport/memory_pipe.hpp"
#include "transport/run_coro.hpp"
#include "transport/wire_bytes.hpp"

namespace tavix::transport {
namespace {

using tavix::testing::Bytes;
using tavix::testing::concat;
using tavix::testing::str;
using testing::run_coro;

// The parse result is dereferenced without a check, so only addresses that parse may be passed
// here.
asio::ip::udp::endpoint endpoint(const char* text) { return *parse_socket_address(text); }


// A message passes only if it is written in a single write, matches wire exactly, reads back
// equal, and the reader consumes the whole encoding.
template <class Msg, class Write, class Read>
void expect_round_trip(const Msg& msg, const Bytes& wire, Write write, Read read) {
  CollectingSendStream out;
  auto w = run_coro(write(out, msg));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(out.bytes(), wire);
  EXPECT_EQ(out.writes(), 1u);
  BytesRecvStream in(wire);
  auto r = run_coro(read(in));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, msg);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(RendezvousMessages, RequestsRoundTrip) {
  const struct {
    RendezvousRequest msg;
    Bytes wire;
  } cases[] = {
      {Register{"123-456-789", "PC", {0x30, 0x82}},
       concat({{1}, str("123-456-789"), str("PC"), {2, 0, 0, 0, 0x30, 0x82}})},
      {RequestTag2{"x"}, concat({{2}, str("x")})},
      {RelayJoin{"123-456-789", 0}, concat({{3}, str("123-456-789"), {0}})},
      {RequestTag5{""}, Bytes{5, 0, 0}},
  };
  // Each encoding starts with a one-byte tag (1, 2, 3 and 5 here). The lambdas wrap the free
  // functions so expect_round_trip can call them without knowing the message type.
  for (const auto& c : cases) {
    expect_round_trip(c.msg, c.wire, [](auto& s, const auto& m) { return write_request(s, m); },
                      [](auto& s) { return read_request(s); });
  }
  // A stream holding only tag 4 is refused, and the tag number appears in the error.
  BytesRecvStream bad(Bytes{4});
  auto r = run_coro(read_request(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rendezvous: petición desconocida 4");
}

TEST(RendezvousMessages, RepliesRoundTrip) {
  const struct {
    RendezvousReply msg;
    Bytes wire;
  } cases[] = {
      {Registered{}, Bytes{1}},
      {Found{endpoint("203.0.113.7:40000"), "Ana", {1, 2, 3}},
       concat({{2}, str("203.0.113.7:40000"), str("Ana"), {3, 0, 0, 0, 1, 2, 3}})},
      {Found{endpoint("[2001:db8::7]:40000"), "", {}},
       concat({{2}, str("[2001:db8::7]:40000"), str(""), {0, 0, 0, 0}})},
      {NotFound{}, Bytes{3}},
      {RelayReady{}, Bytes{4}},
  };
  // Found carries its address as text, then a name, then bytes preceded by a 4-byte count. The
  // IPv6 case shows the bracketed text form with an empty name and no bytes.
  for (const auto& c : cases) {
    expect_round_trip(c.msg, c.wire, [](auto& s, const auto& m) { return write_reply(s, m); },
                      [](auto& s) { return read_reply(s); });
  }
}

TEST(RendezvousMessages, NoticesRoundTrip) {
  // Notices have their own tags: 1 carries the waiting viewer's address as text, and 2 has no
  // body.
  expect_round_trip(Notice{ViewerWaiting{endpoint("198.51.100.2:5000")}}, concat({{1}, str("198.51.100.2:5000")}),
                    [](auto& s, const auto& m) { return write_notice(s, m); },
                    [](auto& s) { return read_notice(s); });
  expect_round_trip(Notice{UseRelay{}}, Bytes{2}, [](auto& s, const auto& m) { return write_notice(s, m); },
                    [](auto& s) { return read_notice(s); });
}

TEST(RendezvousMessages, ReadErrors) {
  struct Case {
    const char* name;
    bool notice;
    Bytes wire;
    std::string error;
  };
  // Each case states whether it decodes as a notice or a reply, because tag values overlap between
  // the two.
  const Case cases[] = {
      {"reply tag 9", false, {9}, "rendezvous: respuesta desconocida 9"},
      {"reply tag 0", false, {0}, "rendezvous: respuesta desconocida 0"},
      {"found with bad address", false, concat({{2}, str("abc"), str("n"), {0, 0, 0, 0}}),
       "dirección de socket inválida: abc"},
      {"found cut short", false, concat({{2}, str("1.2.3.4:5")}), PIPE_PREMATURE_END},
      {"notice tag 7", true, {7}, "aviso desconocido 7"},
      {"notice with bad address", true, concat({{1}, str("abc")}), "dirección de socket inválida: abc"},
      {"empty notice stream", true, {}, PIPE_PREMATURE_END},
  };
  for (const auto& c : cases) {
    BytesRecvStream in(c.wire);
    std::string error;
    if (c.notice) {
      auto r = run_coro(read_notice(in));
      ASSERT_FALSE(r) << c.name;
      error = r.error().message();
    } else {
      auto r = run_coro(read_reply(in));
      ASSERT_FALSE(r) << c.name;
      error = r.error().message();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// A 70,000-byte id is refused, and the stream must stay empty. The writer must therefore fail
// before emitting any byte of the message, not partway through.
TEST(RendezvousMessages, OverlongFieldWritesNothing) {
  CollectingSendStream out;
  auto r = run_coro(write_request(out, Register{std::string(70'000, 'a'), "n", {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cadena demasiado larga");
  EXPECT_TRUE(out.bytes().empty());
}

TEST(RendezvousMessages, DebugText) {
  EXPECT_EQ(debug_text(Registered{}), "Registered");
  EXPECT_EQ(debug_text(NotFound{}), "NotFound");
  EXPECT_EQ(debug_text(RelayReady{}), "RelayReady");
  // debug_text puts the name in quotes with its quotes and backslashes escaped, and prints the
  // certificate bytes as decimal numbers.
  EXPECT_EQ(debug_text((Found{endpoint("203.0.113.7:40000"), "x \"y\"", {48, 130, 1}})),
            "Found { addr: 203.0.113.7:40000, name: \"x \\\"y\\\"\", cert: [48, 130, 1] }");
  EXPECT_EQ(debug_text((Found{endpoint("[::1]:9"), "", {}})), "Found { addr: [::1]:9, name: \"\", cert: [] }");
}

// A refused input must yield exactly the fixed prefix followed by the input text. An accepted
// input must format back to the expected text.
TEST(SocketAddress, ParseAndFormat) {
  const struct {
    // Only numeric IPv4, or IPv6 in brackets, with a port of 0 to 65535 written as plain digits,
    // is accepted. Host names are refused.
    const char* text;
    const char* formatted;  // null: refused
  } cases[] = {
      {"203.0.113.7:40000", "203.0.113.7:40000"},
      {"[2001:db8::7]:40000", "[2001:db8::7]:40000"},
      {"[::1]:0", "[::1]:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"abc", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3:80", nullptr},
      {"2001:db8::7:40000", nullptr},  // IPv6 needs brackets
      {"[2001:db8::7]40000", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"localhost:80", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), std::string("dirección de socket inválida: ") + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(format_socket_address(*r), c.formatted);
    }
  }
}

}  // namespace
}  // namespace tavix::transport
