/*
 * Sends and receives UDP datagrams in batches over a socket its caller owns. The constructor asks
 * the kernel for receive offload and larger buffers. receive fills 32 fixed slots with one
 * recvmmsg call and splits each coalesced slot back into datagrams. send first tries a single
 * sendmsg with a segment size, and after the kernel rejects that as unsupported it uses sendmmsg
 * batches of up to 64 datagrams. All buffers live in Impl, so the views receive returns point into
 * it and are overwritten by the next call.
 */
#include "transport/quic/udp_io.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>

#ifndef UDP_SEGMENT
// Fallbacks for headers that lack these option names; the values are passed to setsockopt and
// matched against control messages as they stand.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavix::transport::detail {
namespace {

constexpr std::size_t kBatch = 32;
// With 32 slots this makes a 2 MiB receive buffer, allocated once in Impl.
constexpr std::size_t kSlot = 65536;  // one coalesced receive can fill a slot
constexpr std::size_t kMaxSendBatch = 64;

}  // namespace

struct UdpIo::Impl {
  explicit Impl(int f) : fd(f) {}
  int fd;
  // Starts true and is cleared for good the first time a segmented send is rejected as
  // unsupported.
  bool gso = true;
  bool gro = false;
  std::vector<std::uint8_t> rx_buf = std::vector<std::uint8_t>(kBatch * kSlot);
  std::array<mmsghdr, kBatch> rx_msgs{};
  std::array<iovec, kBatch> rx_iov{};
  std::array<sockaddr_storage, kBatch> rx_addr{};
  // One control buffer per slot, sized for the single int segment size that a coalesced receive
  // reports.
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kBatch> rx_ctrl{};
  std::vector<Datagram> out;
  std::array<mmsghdr, kMaxSendBatch> tx_msgs{};
  std::array<iovec, kMaxSendBatch> tx_iov{};
};

UdpIo::UdpIo(int fd) : impl_(new Impl(fd)) {
  int one = 1;
  impl_->gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Room for bursts on both sides; the system caps these at its limits.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Room for four datagrams per slot before the vector grows; a coalesced slot can yield more.
  impl_->out.reserve(kBatch * 4);
}

UdpIo::~UdpIo() { delete impl_; }

std::span<const Datagram> UdpIo::receive() {
  Impl& s = *impl_;
  s.out.clear();
  // Headers are rebuilt on each call because recvmmsg overwrites msg_namelen, msg_controllen and
  // msg_flags.
  for (std::size_t i = 0; i < kBatch; ++i) {
    s.rx_iov[i] = iovec{s.rx_buf.data() + i * kSlot, kSlot};
    msghdr& h = s.rx_msgs[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &s.rx_addr[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &s.rx_iov[i];
    h.msg_iovlen = 1;
    h.msg_control = s.rx_ctrl[i].data();
    h.msg_controllen = s.rx_ctrl[i].size();
  }
  int n;
  do {
    n = ::recvmmsg(s.fd, s.rx_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // Any error, including nothing queued, gives an empty result.
  if (n <= 0) return {};
  for (int i = 0; i < n; ++i) {
    msghdr& h = s.rx_msgs[static_cast<std::size_t>(i)].msg_hdr;
    std::size_t len = s.rx_msgs[static_cast<std::size_t>(i)].msg_len;
    // A truncated slot holds incomplete data, so it is dropped.
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any QUIC datagram we accept
    // Without a segment-size control message the whole slot is one datagram.
    std::size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int gso_size = 0;
        std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
        if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
      }
    }
    asio::ip::udp::endpoint from;
    std::memcpy(from.data(), h.msg_name, std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage)));
    const std::uint8_t* base = s.rx_buf.data() + static_cast<std::size_t>(i) * kSlot;
    // Example: len 3000 with segment 1200 gives datagrams of 1200, 1200 and 600 bytes, all with
    // the same `from`.
    for (std::size_t off = 0; off < len; off += segment)
      s.out.push_back(Datagram{{base + off, std::min(segment, len - off)}, from});
  }
  return s.out;
}

std::size_t UdpIo::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                        std::size_t segment) {
  Impl& s = *impl_;
  if (packets.empty()) return 0;
  // A single datagram (no larger than `segment`) needs no offload and takes the batch path.
  if (s.gso && packets.size() > segment) {
    iovec iov{const_cast<std::uint8_t*>(packets.data()), packets.size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    ssize_t rc;
    do {
      rc = ::sendmsg(s.fd, &h, 0);
    } while (rc < 0 && errno == EINTR);
    // A datagram send takes the whole buffer or nothing, so success counts every byte.
    if (rc >= 0) return packets.size();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Any error other than the three that signal missing offload is treated as loss, and the bytes
    // are reported as taken.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return packets.size();
    s.gso = false;  // not offered here: send one datagram per message from now on
  }

  // Also reached after an offload rejection, in which case it starts again from the first byte.
  std::size_t done = 0;
  while (done < packets.size()) {
    std::size_t count = 0;
    // Each pass fills up to 64 headers; for example 100 datagrams go out as 64, then 36, or in
    // more passes if the kernel takes fewer.
    for (std::size_t off = done; off < packets.size() && count < kMaxSendBatch; off += segment) {
      std::size_t len = std::min(segment, packets.size() - off);
      s.tx_iov[count] = iovec{const_cast<std::uint8_t*>(packets.data() + off), len};
      msghdr& h = s.tx_msgs[count].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(to.data());
      h.msg_namelen = static_cast<socklen_t>(to.size());
      h.msg_iov = &s.tx_iov[count];
      h.msg_iovlen = 1;
      ++count;
    }
    int n;
    do {
      n = ::sendmmsg(s.fd, s.tx_msgs.data(), static_cast<unsigned>(count), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Returning `done` lets the caller resend the rest once the socket buffer drains.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      // Dropped like a lost packet.
      done += s.tx_iov[0].iov_len;
      continue;
    }
    // sendmmsg may accept only the first n messages; the outer loop continues with the rest.
    for (int i = 0; i < n; ++i) done += s.tx_iov[static_cast<std::size_t>(i)].iov_len;
  }
  return done;
}

}  // namespace tavix::transport::detail
