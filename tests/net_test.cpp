/*
 * Exercises the network helpers of the player: ordering interfaces, resolving a bind setting
 * against a given interface list, picking an egress interface from the show's targets, opening the
 * output UDP socket, and listing the system's interfaces. The pure functions are driven by case
 * tables, and each case runs under its own log capture so that exactly the expected warning or
 * info line, or none, is checked. The socket tests inspect real descriptors through getsockopt,
 * fcntl, getsockname and /proc/self/fd. The listing test runs in a forked child inside a new
 * network namespace and reports back through a pipe.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log.hpp"
#include <log_capture.hpp>

namespace vesk {
namespace {

// Octets are taken in dotted order, so ip(192, 168, 1, 5) is 192.168.1.5.
Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4{{a, b, c, d}};
}

LocalInterface iface(std::string name, Ipv4 address, Ipv4 netmask) {
  return LocalInterface{std::move(name), address, netmask};
}

using CapturedLog = vesk::testing::LogCapture;

// eth1 appears twice, with two addresses, so name lookups can show that the first entry wins.
// wlÉn0 carries an upper-case non-ASCII letter to show that case folding applies to ASCII only.
const std::vector<LocalInterface> kInterfaces = {
    iface("eth0", ip(192, 168, 1, 5), ip(255, 255, 255, 0)),
    iface("eth1", ip(10, 0, 0, 2), ip(255, 255, 0, 0)),
    iface("eth1", ip(10, 0, 9, 9), ip(255, 255, 0, 0)),
    iface("wl\u00C9n0", ip(10, 1, 0, 2), ip(255, 0, 0, 0)),
};

TEST(Interfaces, SortByNameBytesThenAddress) {
  std::vector<LocalInterface> list = {
      iface("wlan0", ip(10, 0, 0, 2), ip(255, 255, 0, 0)),
      iface("eth0", ip(192, 168, 1, 9), ip(255, 255, 255, 0)),
      iface("eth0", ip(10, 0, 0, 9), ip(255, 0, 0, 0)),
      iface("eth", ip(172, 16, 0, 1), ip(255, 240, 0, 0)),
      iface("Eth9", ip(1, 1, 1, 1), ip(0, 0, 0, 0)),
      iface("\u00E9th", ip(1, 1, 1, 2), ip(0, 0, 0, 0)),
  };
  sort_interfaces(list);
  std::vector<std::string> got;
  for (const auto& i : list)
    got.push_back(i.name + " " + i.address.to_string() + "/" + std::to_string(i.prefix_len()));
  EXPECT_THAT(got, ::testing::ElementsAre("Eth9 1.1.1.1/0", "eth 172.16.0.1/12", "eth0 10.0.0.9/8",
                                          "eth0 192.168.1.9/24", "wlan0 10.0.0.2/16",
                                          "\u00E9th 1.1.1.2/0"));
}

TEST(ResolveBind, AddressesNamesAndErrors) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::vector<LocalInterface> interfaces;
    std::optional<Ipv4> address;  // when it resolves
    std::string error;            // when it fails
    bool warns;
  };
  // This is the exact list that unknown-name errors quote: each interface appears as name
  // (address/prefix), and duplicate names are kept.
  const std::string known =
      "eth0 (192.168.1.5/24), eth1 (10.0.0.2/16), eth1 (10.0.9.9/16), wl\u00C9n0 (10.1.0.2/8)";
  const Case cases[] = {
      {"absent", std::nullopt, kInterfaces, std::nullopt, "", false},
      {"empty", "", kInterfaces, std::nullopt, "", false},
      {"white space only", " \t\u3000", kInterfaces, std::nullopt, "", false},
      {"unspecified", " 0.0.0.0 ", kInterfaces, std::nullopt, "", false},
      {"local address", "192.168.1.5", kInterfaces, ip(192, 168, 1, 5), "", false},
      {"trimmed address", "\u00A010.0.9.9\n", kInterfaces, ip(10, 0, 9, 9), "", false},
      {"foreign address", "10.0.0.77", kInterfaces, ip(10, 0, 0, 77), "", true},
      {"address, no interfaces", "10.0.0.2", {}, ip(10, 0, 0, 2), "", true},
      {"name", "eth0", kInterfaces, ip(192, 168, 1, 5), "", false},
      {"name any case, trimmed", " ETH0 ", kInterfaces, ip(192, 168, 1, 5), "", false},
      {"name with two addresses", "eth1", kInterfaces, ip(10, 0, 0, 2), "", false},
      {"non-ascii byte for byte", "WL\u00C9N0", kInterfaces, ip(10, 1, 0, 2), "", false},
      {"non-ascii case differs", "wl\u00E9n0", kInterfaces, std::nullopt,
       "no interface named 'wl\u00E9n0' (known: " + known + ")", false},
      {"unknown name", " eth7 ", kInterfaces, std::nullopt,
       "no interface named 'eth7' (known: " + known + ")", false},
      {"malformed address is a name", "10.0.0.05", kInterfaces, std::nullopt,
       "no interface named '10.0.0.05' (known: " + known + ")", false},
      {"no interfaces", "eth0", {}, std::nullopt, "no interface named 'eth0' (known: none)", false},
      {"names equal but for case: the first in the list",
       "eth0",
       {iface("ETH0", ip(10, 9, 9, 9), ip(255, 0, 0, 0)),
        iface("eth0", ip(192, 168, 1, 5), ip(255, 255, 255, 0))},
       ip(10, 9, 9, 9),
       "",
       false},
  };
  for (const Case& c : cases) {
    // The capture is created inside the loop so each case sees only its own log lines.
    CapturedLog log;
    const Result<std::optional<Ipv4>> got = resolve_bind(c.text, c.interfaces);
    if (c.error.empty()) {
      // The streamed message is built only when the assertion fails, so error() is read only when
      // there is no value.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
      EXPECT_EQ(*got, c.address) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().full(), c.error) << c.what;
      // Lookup errors are single-level: full() is just the message, with no chained cause.
      EXPECT_EQ(got.error().cause(), nullptr) << c.what;
    }
    const std::vector<std::string> lines = log.raw_lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      // Only the line's tail is compared, because raw lines carry a prefix before the level.
      // c.address is dereferenced here, and every case with warns set has an address.
      EXPECT_THAT(lines[0],
                  ::testing::EndsWith(" WARN  bind address " + c.address->to_string() +
                                      " is not on any local interface right now; binding anyway"))
          << c.what;
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

// A plan with only a target and no problem, which counts as usable for the egress choice.
SurfacePlan usable(std::string target) {
  SurfacePlan p;
  p.targetIp = std::move(target);
  return p;
}

// Setting a problem marks the plan as skipped, and the cases expect choose_egress_interface to
// ignore it whatever its target is.
SurfacePlan skipped(std::string target, std::string problem) {
  SurfacePlan p = usable(std::move(target));
  p.problem = std::move(problem);
  return p;
}

TEST(ChooseEgress, MostTargetsThenLongerPrefixThenLater) {
  const Ipv4 m8 = ip(255, 0, 0, 0), m16 = ip(255, 255, 0, 0), m24 = ip(255, 255, 255, 0);
  struct Case {
    const char* what;
    std::vector<SurfacePlan> surfaces;
    std::vector<LocalInterface> interfaces;
    std::optional<Ipv4> want;
  };
  const Case cases[] = {
      {"two targets beat one",
       {usable("10.0.0.5"), usable("10.0.0.6"), usable("192.168.1.7")},
       {iface("eth0", ip(192, 168, 1, 5), m24), iface("eth1", ip(10, 0, 0, 2), m8)},
       ip(10, 0, 0, 2)},
      {"longer prefix wins a count tie",
       {usable("10.0.1.9")},
       {iface("eth0", ip(10, 0, 0, 2), m8), iface("eth1", ip(10, 0, 1, 2), m16)},
       ip(10, 0, 1, 2)},
      {"the best keeps its longer prefix",
       {usable("10.0.1.9")},
       {iface("eth0", ip(10, 0, 1, 2), m16), iface("eth1", ip(10, 0, 0, 2), m8)},
       ip(10, 0, 1, 2)},
      {"full tie: the later one",
       {usable("10.0.1.9")},
       {iface("eth0", ip(10, 0, 1, 2), m16), iface("eth1", ip(10, 0, 1, 3), m16)},
       ip(10, 0, 1, 3)},
      {"duplicate targets count once",
       {usable("10.0.0.5"), usable("10.0.0.5"), usable("192.168.1.7"), usable("192.168.1.8")},
       {iface("eth0", ip(10, 0, 0, 2), m8), iface("eth1", ip(192, 168, 1, 5), m24)},
       ip(192, 168, 1, 5)},
      {"netmask 0.0.0.0 reaches everything",
       {usable("10.0.0.5"), usable("172.16.0.1")},
       {iface("eth0", ip(10, 0, 0, 2), m8), iface("tun0", ip(100, 64, 0, 1), ip(0, 0, 0, 0))},
       ip(100, 64, 0, 1)},
      {"no subnet holds a target",
       {usable("10.0.0.5")},
       {iface("eth0", ip(192, 168, 1, 5), m24)},
       std::nullopt},
      {"muted and invalid surfaces are ignored",
       {skipped("10.0.0.5", "muted"), skipped("10.0.0.05", "invalid IP '10.0.0.05'"),
        usable("192.168.1.7")},
       {iface("eth0", ip(10, 0, 0, 2), m8), iface("eth1", ip(192, 168, 1, 5), m24)},
       ip(192, 168, 1, 5)},
      {"untrimmed target text adds nothing",
       {usable(" 10.0.0.5")},
       {iface("eth0", ip(10, 0, 0, 2), m8)},
       std::nullopt},
      {"multicast surfaces with empty targets",
       {usable(""), usable("")},
       {iface("eth0", ip(10, 0, 0, 2), m8)},
       std::nullopt},
      {"no interfaces", {usable("10.0.0.5")}, {}, std::nullopt},
      {"no surfaces", {}, {iface("eth0", ip(10, 0, 0, 2), m8)}, std::nullopt},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    // A chosen interface is announced with exactly one INFO line; no choice logs nothing.
    EXPECT_EQ(choose_egress_interface(c.surfaces, c.interfaces), c.want) << c.what;
    const std::vector<std::string> lines = log.raw_lines();
    if (c.want) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_THAT(lines[0],
                  ::testing::EndsWith(" INFO  no interface chosen; using " + c.want->to_string() +
                                      " (reaches the show's targets)"));
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

// Counts this process's open descriptors by listing /proc/self/fd, which is Linux-only. The
// iterator's own directory descriptor is included in every call alike, so before-and-after counts
// stay comparable.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int int_option(int fd, int level, int name) {
  // value starts at -1 so a failed getsockopt, flagged by the non-fatal EXPECT, returns -1 rather
  // than garbage.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

Ipv4 multicast_if(int fd) {
  in_addr addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, &len), 0);
  // IP_MULTICAST_IF yields the address in network byte order, so ntohl converts it to the host
  // order that from_u32 takes.
  return Ipv4::from_u32(ntohl(addr.s_addr));
}

sockaddr_in local_name(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return sa;
}

TEST(OutputSocket, OnLoopbackIsNonBlockingBroadcastAndPinned) {
  Result<UdpSocket> sock = open_output_socket(ip(127, 0, 0, 1));
  ASSERT_TRUE(sock.has_value()) << sock.error().full();
  const int fd = sock->fd();
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_GT(int_option(fd, SOL_SOCKET, SO_SNDBUF), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(multicast_if(fd), ip(127, 0, 0, 1));
  const sockaddr_in name = local_name(fd);
  EXPECT_EQ(ntohl(name.sin_addr.s_addr), 0x7F000001u);
  EXPECT_NE(name.sin_port, 0);  // the system picked a port
  EXPECT_EQ(sock->local_address(), ip(127, 0, 0, 1));

  // It sends: one datagram to a receiver on loopback.
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  // Port 0 lets the kernel pick a free port; local_name then reads back the real port for sendto.
  sockaddr_in rx_addr = to_sockaddr(SocketAddrV4{ip(127, 0, 0, 1), 0});
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr), 0);
  const sockaddr_in rx_name = local_name(rx);
  const char payload[] = "dmx";
  ASSERT_EQ(sendto(fd, payload, 3, 0, reinterpret_cast<const sockaddr*>(&rx_name), sizeof rx_name),
            3);
  char buf[16];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 3);
  // The datagram's source port equals the output socket's bound port, which shows it left from
  // that socket.
  EXPECT_EQ(from.sin_port, name.sin_port);
  close(rx);
}

TEST(OutputSocket, WithoutAddressBindsAnyAndLeavesMulticastEgressAlone) {
  Result<UdpSocket> sock = open_output_socket(std::nullopt);
  ASSERT_TRUE(sock.has_value()) << sock.error().full();
  EXPECT_EQ(local_name(sock->fd()).sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(multicast_if(sock->fd()), ip(0, 0, 0, 0));
  EXPECT_EQ(sock->local_address(), ip(0, 0, 0, 0));
}

TEST(OutputSocket, NonLocalAddressFailsAtBindAndLeavesNothingOpen) {
  const std::size_t before = open_fd_count();
  Result<UdpSocket> sock = open_output_socket(ip(192, 0, 2, 1));
  ASSERT_FALSE(sock.has_value());
  EXPECT_EQ(sock.error().message(), "cannot bind output socket to 192.0.2.1");
  ASSERT_NE(sock.error().cause(), nullptr);
  // The cause holds the OS text, and full() joins message and cause with ": ". The expected string
  // uses Linux's wording and errno number.
  EXPECT_EQ(sock.error().cause()->message(), os_error_text(EADDRNOTAVAIL));
  EXPECT_EQ(
      sock.error().full(),
      "cannot bind output socket to 192.0.2.1: Cannot assign requested address (os error 99)");
  // An unchanged count means the socket created before the failed bind was closed on the error
  // path.
  EXPECT_EQ(open_fd_count(), before);
}

// The fcntl(F_GETFD) calls return -1 on a descriptor that is no longer open, which is how each
// close is observed.
TEST(OutputSocket, OwnershipMovesAndClosesOnce) {
  Result<UdpSocket> opened = open_output_socket(ip(127, 0, 0, 1));
  ASSERT_TRUE(opened.has_value());
  const int fd = opened->fd();
  UdpSocket owner = std::move(*opened);
  // A moved-from socket reports itself closed, so only the new owner closes the descriptor.
  EXPECT_FALSE(opened->is_open());
  EXPECT_EQ(owner.fd(), fd);

  UdpSocket other(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int other_fd = other.fd();
  other = std::move(owner);  // the replaced socket is closed
  EXPECT_EQ(other.fd(), fd);
  EXPECT_EQ(fcntl(other_fd, F_GETFD), -1);
  other.close();
  EXPECT_FALSE(other.is_open());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  {
    UdpSocket scoped(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(scoped.is_open());
    const int scoped_fd = scoped.fd();
    // Assigning an empty socket closes the one held before, just as move-assigning over an open
    // socket did above.
    scoped = UdpSocket();
    EXPECT_EQ(fcntl(scoped_fd, F_GETFD), -1);
  }
}

// Lists the interfaces of a fresh network namespace set up by this test only,
// so the machine's own interfaces play no part.
TEST(Interfaces, ListedFromTheSystemInAPrivateNamespace) {
  // The pipe carries the child's report to the parent, because assertions in a forked child would
  // not reach the test framework.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    // Exit code 77 signals that namespaces are not permitted here, and the parent turns it into a
    // skip.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // The setup creates a veth peer named with the single byte 0xFF after "v", which is invalid
    // UTF-8. It also adds 127/8 addresses that the listing is expected to drop.
    const char* setup =
        "ip link set lo up && ip addr add 127.5.0.1/8 dev lo && ip addr add 10.1.1.1/32 dev lo &&"
        " ip link add v0 type veth peer name $(printf 'v\\377') &&"
        " ip addr add 10.9.8.7/24 dev v0 && ip addr add 10.9.8.3/24 dev v0 &&"
        " ip addr add 127.9.9.9/8 dev v0 && ip addr add 192.168.7.1/16 dev $(printf 'v\\377')";
    // The command output is discarded, and any failing step makes the shell return nonzero,
    // reported as exit 78.
    if (std::system((std::string("{ ") + setup + "; } >/dev/null 2>&1").c_str()) != 0) _exit(78);
    std::string out;
    for (const LocalInterface& i : list_interfaces())
      out += i.name + " " + i.address.to_string() + " " + i.netmask.to_string() + "\n";
    // The namespace's address works as a bind address too.
    const Result<UdpSocket> sock = open_output_socket(ip(10, 9, 8, 7));
    out += sock.has_value() ? "socket ok\n" : sock.error().full() + "\n";
    if (write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(79);
    // _exit leaves the child without running atexit handlers or destructors inherited from the
    // test process.
    _exit(0);
  }
  // The parent closes its write end, so read sees end-of-file once the child exits.
  close(pipe_fds[1]);
  std::string got;
  char buf[512];
  // This loop reads until read returns 0 at end-of-file, or a negative value on error.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 77 and 78 come from the child's setup steps; any other nonzero code, such as 79 for a
  // short write, fails the test.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace here";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot set up veth interfaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // 127.0.0.0/8 left out on every interface; lo's other address kept; one
  // entry per address, sorted; invalid UTF-8 in a name shown as U+FFFD.
  EXPECT_EQ(got,
            "lo 10.1.1.1 255.255.255.255\n"
            "v0 10.9.8.3 255.255.255.0\n"
            "v0 10.9.8.7 255.255.255.0\n"
            "v\uFFFD 192.168.7.1 255.255.0.0\n"
            "socket ok\n");
}

}  // namespace
}  // namespace vesk
