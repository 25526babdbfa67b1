#pragma once
// A UDP socket on one address (or multicast group) that keeps every datagram it gets.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

using Bytes = std::vector<std::uint8_t>;

class UdpReceiver {
 public:
  /// Binds `ip`:`port` (port 0: an ephemeral port) with a large receive buffer;
  /// a multicast group may be bound by several receivers at once.
  explicit UdpReceiver(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  /// Joins the multicast `group` on the interface that holds `interface_ip`.
  void join(const std::string& group, const std::string& interface_ip);

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  /// Every datagram already delivered (loopback delivers during sendto).
  std::vector<Bytes> drain();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::testing
