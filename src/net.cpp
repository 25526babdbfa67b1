/*
 * Finds the machine's non-loopback IPv4 interfaces, turns a bind text into an address, picks the
 * interface whose subnet reaches the most show targets, and opens the UDP socket that output is
 * sent from. list_interfaces produces the list that resolve_bind and best_egress_interface search
 * by name, address and netmask. UdpSocket owns one descriptor and closes it when destroyed, so
 * every early return in open_output_socket releases the socket.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <utility>

#include "log.hpp"

namespace vesk {

namespace {

Ipv4 ipv4_of(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  // The address arrives in network byte order; ntohl turns it into the host-order number that
  // from_u32 takes, matching the htonl in to_sockaddr.
  return Ipv4::from_u32(ntohl(in->sin_addr.s_addr));
}

bool interface_less(const LocalInterface& a, const LocalInterface& b) {
  if (a.name != b.name) return a.name < b.name;  // byte-wise, a prefix first
  return a.address < b.address;
}

}  // namespace

unsigned LocalInterface::prefix_len() const {
  return static_cast<unsigned>(std::popcount(netmask.to_u32()));
}

void sort_interfaces(std::vector<LocalInterface>& interfaces) {
  // The sort is stable, so entries with equal name and address keep the order getifaddrs gave
  // them.
  std::stable_sort(interfaces.begin(), interfaces.end(), interface_less);
}

std::vector<LocalInterface> list_interfaces() {
  std::vector<LocalInterface> list;
  ifaddrs* head = nullptr;
  // A failed query gives an empty list, not an error.
  if (getifaddrs(&head) != 0) return list;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or with a family other than IPv4, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    LocalInterface iface;
    iface.name = utf8_lossy(entry->ifa_name != nullptr ? entry->ifa_name : "");
    iface.address = ipv4_of(entry->ifa_addr);
    // Without an IPv4 netmask, the entry keeps the netmask value that LocalInterface starts with.
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
      iface.netmask = ipv4_of(entry->ifa_netmask);
    // The whole loopback range is left out, whatever the flags say.
    if (iface.address.octets[0] == 127) continue;
    list.push_back(std::move(iface));
  }
  freeifaddrs(head);
  sort_interfaces(list);
  return list;
}

bool names_interface(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return !trimmed.empty() && !parse_ipv4(trimmed);
}

Result<std::optional<Ipv4>> resolve_bind(const std::optional<std::string>& text,
                                         const std::vector<LocalInterface>& interfaces) {
  // Absent or blank text means no bind address, which callers treat as the system's routing.
  if (!text) return std::optional<Ipv4>{};
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::optional<Ipv4>{};

  if (const std::optional<Ipv4> ip = parse_ipv4(trimmed)) {
    if (ip->is_unspecified()) return std::optional<Ipv4>{};
    const bool local = std::any_of(interfaces.begin(), interfaces.end(),
                                   [&](const LocalInterface& i) { return i.address == *ip; });
    // An address missing from the interface list only draws a warning, so the bind still goes
    // ahead.
    if (!local)
      LOG_WARN(log::TARGET_NET,
               "bind address {} is not on any local interface right now; binding anyway",
               ip->to_string());
    return ip;
  }

  // Names match without regard to ASCII case. Since the list is sorted by name and then address,
  // the first match is the lowest-sorting entry with that name.
  for (const LocalInterface& iface : interfaces)
    if (eq_ignore_ascii_case(iface.name, trimmed)) return std::optional<Ipv4>{iface.address};

  std::string known;
  for (const LocalInterface& iface : interfaces) {
    if (!known.empty()) known += ", ";
    known += fmt::format("{} ({}/{})", iface.name, iface.address.to_string(), iface.prefix_len());
  }
  // With no interfaces, the message reads "(known: none)".
  if (known.empty()) known = "none";
  return std::unexpected(
      AppError(fmt::format("no interface named '{}' (known: {})", trimmed, known)));
}

std::optional<Ipv4> best_egress_interface(const std::vector<SurfacePlan>& surfaces,
                                          const std::vector<LocalInterface>& interfaces) {
  std::vector<std::uint32_t> targets;
  for (const SurfacePlan& s : surfaces) {
    // Surfaces with a planning problem are skipped, and duplicates are removed below so that each
    // target counts once.
    if (s.problem) continue;
    // The stored text as it is: a target with white space around it adds nothing.
    if (const std::optional<Ipv4> ip = parse_ipv4(s.targetIp)) targets.push_back(ip->to_u32());
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty() || interfaces.empty()) return std::nullopt;

  const LocalInterface* best = nullptr;
  std::size_t best_count = 0;
  for (const LocalInterface& iface : interfaces) {
    const std::uint32_t addr = iface.address.to_u32();
    const std::uint32_t mask = iface.netmask.to_u32();
    const auto count = static_cast<std::size_t>(std::count_if(
        targets.begin(), targets.end(), [&](std::uint32_t t) { return ((t ^ addr) & mask) == 0; }));
    // An interface that reaches no target is never chosen, even when it is the only one.
    if (count == 0) continue;
    if (best != nullptr &&
        (best_count > count || (best_count == count && best->prefix_len() > iface.prefix_len())))
      continue;
    best = &iface;
    best_count = count;
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

std::optional<Ipv4> choose_egress_interface(const std::vector<SurfacePlan>& surfaces,
                                            const std::vector<LocalInterface>& interfaces) {
  const std::optional<Ipv4> best = best_egress_interface(surfaces, interfaces);
  if (best)
    LOG_INFO(log::TARGET_MAIN, "no interface chosen; using {} (reaches the show's targets)",
             best->to_string());
  return best;
}

UdpSocket::~UdpSocket() { close(); }

// The moved-from socket gets -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // The check stops a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UdpSocket::close() {
  // The descriptor is set to -1 before closing, so a second close or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Ipv4 UdpSocket::local_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return Ipv4{};
  return Ipv4::from_u32(ntohl(sa.sin_addr.s_addr));
}

sockaddr_in to_sockaddr(const SocketAddrV4& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port and address are stored in network byte order.
  sa.sin_port = htons(addr.port);
  sa.sin_addr.s_addr = htonl(addr.ip.to_u32());
  return sa;
}

Result<UdpSocket> open_output_socket(std::optional<Ipv4> bind) {
  // The system error is taken before anything else can change errno; the
  // socket closes itself when an error is returned.
  int err = 0;
  auto fail = [&err](std::string context) {
    return std::unexpected(AppError(std::move(context), AppError::os(err)));
  };

  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.is_open()) {
    err = errno;
    return fail("cannot create UDP socket");
  }

  const Ipv4 local = bind.value_or(Ipv4{});
  // Port 0 lets the system pick the source port; without a bind address the socket binds to
  // 0.0.0.0.
  const sockaddr_in sa = to_sockaddr(SocketAddrV4{local, 0});
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    return fail(fmt::format("cannot bind output socket to {}", local.to_string()));
  }

  const int on = 1;
  // Broadcast must be allowed, or sends to a broadcast address fail.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    err = errno;
    return fail("cannot enable broadcast");
  }

  const int flags = ::fcntl(sock.fd(), F_GETFL);
  // Sends must never block; F_SETFL is skipped when O_NONBLOCK is already set.
  if (flags < 0 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) != 0)) {
    err = errno;
    return fail("cannot set non-blocking");
  }

  // Whatever size the system grants is fine.
  const int sndbuf = 4194304;
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  // Only when a bind address was given is multicast egress pinned to it; otherwise the system
  // picks the multicast interface.
  if (bind) {
    in_addr egress{};
    egress.s_addr = htonl(bind->to_u32());
    if (::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &egress, sizeof egress) != 0) {
      err = errno;
      return fail(fmt::format("cannot pin multicast egress to {}", bind->to_string()));
    }
  }
  return sock;
}

}  // namespace vesk
