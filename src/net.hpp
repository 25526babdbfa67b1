#pragma once
// Local IPv4 interfaces, the choice of egress address, and the output socket.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "plan.hpp"
#include "text.hpp"

namespace vesk {

/// One IPv4 address of one local interface.
struct LocalInterface {
  std::string name;  // invalid UTF-8 shown as U+FFFD
  Ipv4 address;
  Ipv4 netmask;  // 0.0.0.0 when the system gives none

  /// Number of one bits in the netmask.
  unsigned prefix_len() const;
  bool operator==(const LocalInterface&) const = default;
};

/// Sorts by name (byte-wise), then by address (numerically).
void sort_interfaces(std::vector<LocalInterface>& interfaces);

/// The machine's IPv4 addresses outside 127.0.0.0/8, one entry per address,
/// sorted. Empty when the system cannot list them.
std::vector<LocalInterface> list_interfaces();

/// Whether a bind text names an interface, rather than giving an address or
/// nothing (the system's routing).
bool names_interface(std::string_view text);

/// Turns a bind text (an IPv4 address or an interface name) into a source
/// address; absent means the system's routing. Warns (target vesk_player::net)
/// when an address is on no listed interface, and fails for an unknown name.
Result<std::optional<Ipv4>> resolve_bind(const std::optional<std::string>& text,
                                         const std::vector<LocalInterface>& interfaces);

/// The address of the interface whose subnet holds the most targets of the
/// usable surfaces (longer prefix, then the later interface, break ties).
/// Absent when no interface reaches any target.
std::optional<Ipv4> best_egress_interface(const std::vector<SurfacePlan>& surfaces,
                                          const std::vector<LocalInterface>& interfaces);

/// best_egress_interface, logging its choice.
std::optional<Ipv4> choose_egress_interface(const std::vector<SurfacePlan>& surfaces,
                                            const std::vector<LocalInterface>& interfaces);

/// An owned file descriptor of a UDP socket; closed when dropped. Move-only.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// The address the socket is bound to; 0.0.0.0 for any (or when unknown).
  Ipv4 local_address() const;
  /// Closes the socket now (no-op when closed).
  void close();

 private:
  int fd_ = -1;
};

/// The system's form of a socket address, for sendto.
sockaddr_in to_sockaddr(const SocketAddrV4& addr);

/// Opens the non-blocking, broadcast-enabled UDP output socket bound to
/// `bind` (0.0.0.0 when absent) with the multicast egress pinned to it.
/// The error's cause is the system error; nothing stays open on failure.
Result<UdpSocket> open_output_socket(std::optional<Ipv4> bind);

}  // namespace vesk
