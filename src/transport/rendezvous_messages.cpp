/*
 * Encodes and decodes rendezvous requests, replies and notices as a tag byte followed by that
 * message's fields. Writing visits the variant, appends the tag and the fields to one buffer
 * through the put_fields overloads, and passes that buffer to the stream in a single write.
 * Reading takes the tag first, then reads exactly the fields that tag defines, and fails on the
 * first error from the stream or a field reader. debug_text renders a reply for error messages.
 */
#include "transport/rendezvous_messages.hpp"

#include <fmt/format.h>

#include "transport/wire.hpp"

namespace tavix::transport {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Merges several lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Appends the fields of one message after its tag byte.
Result<> put_fields(Bytes& out, const Register& m) {
  // Each string write can fail and is checked; put_blob returns nothing to check.
  if (auto r = put_string(out, m.id); !r) return r;
  if (auto r = put_string(out, m.name); !r) return r;
  put_blob(out, m.cert);
  return {};
}
Result<> put_fields(Bytes& out, const RequestTag2& m) { return put_string(out, m.text); }
Result<> put_fields(Bytes& out, const RequestTag5& m) { return put_string(out, m.text); }
Result<> put_fields(Bytes& out, const RelayJoin& m) {
  if (auto r = put_string(out, m.id); !r) return r;
  put_u8(out, m.role);
  return {};
}
Result<> put_fields(Bytes& out, const Found& m) {
  // The address travels in its text form, which read_address parses back.
  if (auto r = put_string(out, format_socket_address(m.addr)); !r) return r;
  if (auto r = put_string(out, m.name); !r) return r;
  put_blob(out, m.cert);
  return {};
}
Result<> put_fields(Bytes& out, const ViewerWaiting& m) { return put_string(out, format_socket_address(m.addr)); }
// Catch-all for messages without fields (Registered, NotFound, RelayReady, UseRelay), so only
// their tag is written. The non-template overloads win on an exact match, so messages with fields
// never reach this one.
template <class M>
Result<> put_fields(Bytes&, const M&) {
  return {};
}

template <class Variant>
asio::awaitable<Result<>> write_message(SendStream& s, const Variant& message) {
  Bytes out;
  auto built = std::visit(
      [&](const auto& m) {
        // The tag goes in before the fields are checked, but if a field fails the buffer is
        // discarded and nothing reaches the stream.
        put_u8(out, m.tag);
        return put_fields(out, m);
      },
      message);
  if (!built) co_return built;
  co_return co_await s.write_all(out);
}

// Text that does not parse as an address fails the read with the parser's error.
asio::awaitable<Result<asio::ip::udp::endpoint>> read_address(RecvStream& s) {
  auto text = co_await read_string(s);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_socket_address(*text);
}

// Reads a string and wraps it in the message type M.
template <class M, class Out>
asio::awaitable<Result<Out>> read_one_string(RecvStream& s) {
  auto text = co_await read_string(s);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The designated initializer builds M, which then converts to the variant type Out.
  co_return M{.text = std::move(*text)};
}

// Escapes a text the way debug output quotes it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // The doubled braces are literal braces around the lowercase hex value.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

asio::awaitable<Result<>> write_request(SendStream& s, const RendezvousRequest& request) {
  // Returns write_message's coroutine directly; it keeps references to `s` and `request`, so both
  // must outlive its completion.
  return write_message(s, request);
}

asio::awaitable<Result<RendezvousRequest>> read_request(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  // Each case reads its fields in the order put_fields writes them, so the two must be changed
  // together.
  switch (*tag) {
    case Register::tag: {
      auto id = co_await read_string(s);
      if (!id) co_return std::unexpected(std::move(id.error()));
      auto name = co_await read_string(s);
      if (!name) co_return std::unexpected(std::move(name.error()));
      auto cert = co_await read_blob(s);
      if (!cert) co_return std::unexpected(std::move(cert.error()));
      co_return Register{std::move(*id), std::move(*name), std::move(*cert)};
    }
    case RequestTag2::tag:
      co_return co_await read_one_string<RequestTag2, RendezvousRequest>(s);
    case RelayJoin::tag: {
      auto id = co_await read_string(s);
      if (!id) co_return std::unexpected(std::move(id.error()));
      auto role = co_await read_u8(s);
      if (!role) co_return std::unexpected(std::move(role.error()));
      // The role byte is accepted with any value.
      co_return RelayJoin{std::move(*id), *role};
    }
    case RequestTag5::tag:
      co_return co_await read_one_string<RequestTag5, RendezvousRequest>(s);
    default:
      co_return fail(fmt::format("rendezvous: petición desconocida {}", *tag));
  }
}

asio::awaitable<Result<>> write_reply(SendStream& s, const RendezvousReply& reply) {
  return write_message(s, reply);
}

asio::awaitable<Result<RendezvousReply>> read_reply(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case Registered::tag:
      // Replies without fields are complete after the tag.
      co_return Registered{};
    case Found::tag: {
      auto addr = co_await read_address(s);
      if (!addr) co_return std::unexpected(std::move(addr.error()));
      auto name = co_await read_string(s);
      if (!name) co_return std::unexpected(std::move(name.error()));
      auto cert = co_await read_blob(s);
      if (!cert) co_return std::unexpected(std::move(cert.error()));
      co_return Found{*addr, std::move(*name), std::move(*cert)};
    }
    case NotFound::tag:
      co_return NotFound{};
    case RelayReady::tag:
      co_return RelayReady{};
    default:
      co_return fail(fmt::format("rendezvous: respuesta desconocida {}", *tag));
  }
}

asio::awaitable<Result<>> write_notice(SendStream& s, const Notice& notice) { return write_message(s, notice); }

asio::awaitable<Result<Notice>> read_notice(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    // Notice tags reuse the numbers of request and reply tags, so the kind of stream decides which
    // reader applies.
    case ViewerWaiting::tag: {
      auto addr = co_await read_address(s);
      if (!addr) co_return std::unexpected(std::move(addr.error()));
      co_return ViewerWaiting{*addr};
    }
    case UseRelay::tag:
      co_return UseRelay{};
    default:
      co_return fail(fmt::format("aviso desconocido {}", *tag));
  }
}

std::string debug_text(const RendezvousReply& reply) {
  // The visitor must cover every reply alternative or std::visit does not compile.
  return std::visit(Overloaded{
                        [](const Registered&) { return std::string("Registered"); },
                        [](const Found& f) {
                          // fmt::join prints each certificate byte as a decimal number separated
                          // by commas, as in the header's example.
                          return fmt::format("Found {{ addr: {}, name: {}, cert: [{}] }}",
                                             format_socket_address(f.addr), quoted(f.name),
                                             fmt::join(f.cert, ", "));
                        },
                        [](const NotFound&) { return std::string("NotFound"); },
                        [](const RelayReady&) { return std::string("RelayReady"); },
                    },
                    reply);
}

}  // namespace tavix::transport
