#pragma once
// Batched datagram I/O on a non-blocking UDP socket: several datagrams per
// system call each way, with segmentation offload where the system has it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tavix::transport::detail {

struct Datagram {
  std::span<const std::uint8_t> data;
  asio::ip::udp::endpoint from;
};

class UdpIo {
 public:
  // `fd` is the socket's native handle; the socket stays owned by its caller.
  explicit UdpIo(int fd);
  UdpIo(const UdpIo&) = delete;
  UdpIo& operator=(const UdpIo&) = delete;
  ~UdpIo();

  // Receives what is queued, up to one batch, without waiting. The views stay
  // valid until the next call. An empty result means nothing was queued.
  std::span<const Datagram> receive();

  // Sends `packets`, consecutive datagrams of `segment` bytes each (the last
  // may be shorter), to `to`. Returns how many bytes were taken; fewer than
  // given only when the socket's buffer is full. Other send errors drop the
  // packets, as the network might.
  std::size_t send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                   std::size_t segment);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavix::transport::detail
