/*
 * Wraps one datagram socket. The constructor binds the address, allows address reuse for multicast
 * groups so that several receivers can share one, and records the port actually bound. join adds a
 * group membership on a given interface, and drain reads without blocking until the queue is
 * empty.
 */
#include "udp_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::testing {

UdpReceiver::UdpReceiver(const std::string& ip, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Forced past rmem_max so that a whole show's burst is never dropped.
  int big = 32 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
  if (parsed && IN_MULTICAST(ntohl(a.sin_addr.s_addr))) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (!parsed ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port));
  }
  // With port 0 the kernel picks the port, so it is read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpReceiver::~UdpReceiver() { ::close(fd_); }

void UdpReceiver::join(const std::string& group, const std::string& interface_ip) {
  ip_mreq join{};
  if (::inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr) != 1 ||
      ::inet_pton(AF_INET, interface_ip.c_str(), &join.imr_interface) != 1 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    throw std::runtime_error("cannot join " + group + " on " + interface_ip);
}

std::vector<Bytes> UdpReceiver::drain() {
  std::vector<Bytes> out;
  // recv cuts any datagram longer than 2048 bytes to that size.
  Bytes buf(2048);
  for (;;) {
    // The first error ends the loop, and that includes EAGAIN once nothing is queued.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

}  // namespace vesk::testing
