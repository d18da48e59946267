// Who listens on a port and who holds the far end of a connection: the kernel's TCP tables as it
// writes them, its answers to a socket lookup, and real sockets on each kind of local address.

#include "runtime/port_owners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/testing/no_socket_lookup.hpp"

namespace tavrix::brain::detail {
namespace {

using namespace std::chrono_literals;

SocketAddress address(const char* text) {
  const std::optional<SocketAddress> parsed = socket_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SocketAddress{});
}

// Lines as this machine's kernel writes them (x86-64: each address word read little-endian).
constexpr std::string_view kIpv4Table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:2CAB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "48213 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:2CAB 0100007F:C822 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "48230 3 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:2CAB 0100007F:C824 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "0 3 0000000000000000 20 4 30 10 -1\n";
constexpr std::string_view kIpv6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:2CAB 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 51001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:2CAB 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 51002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:2CAB 0000000000000000FFFF00000100007F:9C40 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 51003 1 0000000000000000 100 0 0 10 0\n";

TEST(TcpTableTest, ReadsEveryLineOfBothFamiliesAsTheKernelWritesIt) {
  const std::vector<TcpSocket> ipv4 = parse_tcp_table(kIpv4Table);
  ASSERT_EQ(ipv4.size(), 3U);
  EXPECT_EQ(ipv4[0], (TcpSocket{.local = {address("127.0.0.1"), 11435},
                                .remote = {address("0.0.0.0"), 0},
                                .state = kTcpListen,
                                .inode = 48213}));
  EXPECT_EQ(ipv4[1], (TcpSocket{.local = {address("127.0.0.1"), 11435},
                                .remote = {address("127.0.0.1"), 51234},
                                .state = kTcpEstablished,
                                .inode = 48230}));
  EXPECT_EQ(ipv4[2].inode, 0U);  // not accepted yet

  const std::vector<TcpSocket> ipv6 = parse_tcp_table(kIpv6Table);
  ASSERT_EQ(ipv6.size(), 3U);
  EXPECT_EQ(ipv6[0].local, (SocketEnd{address("::"), 11435}));
  EXPECT_EQ(ipv6[1].local, (SocketEnd{address("::1"), 11435}));
  EXPECT_EQ(ipv6[2].local, (SocketEnd{address("::ffff:127.0.0.1"), 11435}));
  EXPECT_EQ(ipv6[2].remote, (SocketEnd{address("127.0.0.1"), 40000}));
}

TEST(TcpTableTest, PassesOverLinesOfAnyOtherForm) {
  const std::string valid =
      "   0: 0100007F:2CAB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 7 1\n";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"the header", std::string(kIpv4Table.substr(0, kIpv4Table.find('\n')))},
      {"a short address", "   0: 100007F:2CAB 00000000:0000 0A 0:0 00:0 0 1000 0 7 1"},
      {"a three-digit port", "   0: 0100007F:CAB 00000000:0000 0A 0:0 00:0 0 1000 0 7 1"},
      {"a non-hex digit", "   0: 0100007G:2CAB 00000000:0000 0A 0:0 00:0 0 1000 0 7 1"},
      {"a signed port", "   0: 0100007F:+CAB 00000000:0000 0A 0:0 00:0 0 1000 0 7 1"},
      {"ends of two families",
       "   0: 0100007F:2CAB 00000000000000000000000000000000:0000 0A 0:0 00:0 0 1000 0 7 1"},
      {"a one-digit state", "   0: 0100007F:2CAB 00000000:0000 A 0:0 00:0 0 1000 0 7 1"},
      {"a negative inode", "   0: 0100007F:2CAB 00000000:0000 0A 0:0 00:0 0 1000 0 -7 1"},
      {"no inode", "   0: 0100007F:2CAB 00000000:0000 0A 0:0 00:0 0 1000"},
      {"no slot", "0100007F:2CAB 00000000:0000 0A 0:0 00:0 0 1000 0 7 1 2"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_tcp_table(c.line).empty()) << c.name;
    // A bad line never hides the good one after it.
    EXPECT_EQ(parse_tcp_table(c.line + "\n" + valid).size(), 1U) << c.name;
  }
}

// One message of the kernel's socket lookup about an IPv4 socket, as it sends it.
std::vector<std::uint8_t> diag_message(std::uint16_t type, std::uint8_t state, std::uint16_t local,
                                       std::uint16_t remote, std::uint32_t inode) {
  inet_diag_msg body{};
  body.idiag_family = AF_INET;
  body.idiag_state = state;
  body.id.idiag_sport = htons(local);
  body.id.idiag_dport = htons(remote);
  body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  body.idiag_inode = inode;
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof body);
  header.nlmsg_type = type;
  std::vector<std::uint8_t> bytes(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
  return bytes;
}

TEST(SocketDiagTest, ReadsOnlyTheSocketAskedFor) {
  const SocketEnd server{address("127.0.0.1"), 11435};
  const SocketEnd client{address("127.0.0.1"), 51234};
  const auto read = [&](const std::vector<std::vector<std::uint8_t>>& messages) {
    std::vector<std::uint8_t> reply;
    for (const auto& message : messages) reply.insert(reply.end(), message.begin(), message.end());
    return read_socket_diag_reply(reply, server, client);
  };
  const auto ours = diag_message(SOCK_DIAG_BY_FAMILY, kTcpEstablished, 11435, 51234, 48230);
  const std::optional<std::uint64_t> inode = 48230;
  EXPECT_EQ(read({ours}), inode);
  EXPECT_EQ(read({diag_message(SOCK_DIAG_BY_FAMILY, kTcpEstablished, 11435, 51234, 0)}),
            std::optional<std::uint64_t>(0));  // not accepted yet
  EXPECT_EQ(read({diag_message(SOCK_DIAG_BY_FAMILY, kTcpEstablished, 11435, 51235, 1), ours}),
            inode);
  // What the far end of this connection is not.
  EXPECT_EQ(read({diag_message(SOCK_DIAG_BY_FAMILY, kTcpListen, 11435, 51234, 48213)}),
            std::nullopt);
  EXPECT_EQ(read({diag_message(SOCK_DIAG_BY_FAMILY, kTcpEstablished, 51234, 11435, 48229)}),
            std::nullopt);
  EXPECT_EQ(read({diag_message(NLMSG_ERROR, kTcpEstablished, 11435, 51234, 48230)}), std::nullopt);
  EXPECT_EQ(read({}), std::nullopt);
  std::vector<std::uint8_t> cut = ours;
  cut.resize(cut.size() - 8);
  EXPECT_EQ(read({cut}), std::nullopt);
}

// Whether an IPv6 listener takes IPv6 connections alone (IPV6_V6ONLY).
enum class V6Only { No, Yes };

// A real socket listening on `text` at a port the system picks.
class Listener {
 public:
  explicit Listener(const char* text, V6Only v6only = V6Only::No) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text, &ipv4->sin_addr) == 1) {
      ipv4->sin_family = AF_INET;
      size = sizeof(sockaddr_in);
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, text, &ipv6->sin6_addr), 1) << text;
      ipv6->sin6_family = AF_INET6;
      size = sizeof(sockaddr_in6);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only = v6only == V6Only::Yes ? 1 : 0;
    if (storage.ss_family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(fd_, 4) != 0) {
      return;
    }
    socklen_t len = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
    struct stat st {};
    ::fstat(fd_, &st);
    inode_ = st.st_ino;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool listening() const { return port_ != 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint64_t inode() const { return inode_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint64_t inode_ = 0;
};

// The port's owner is whoever takes connections to 127.0.0.1 on it: a listener on 127.0.0.1 or
// on a wildcard address, never one on another loopback address nor a v6-only one on ::.
TEST(PortOwnersTest, CountsOnlyListenersThatTakeConnectionsTo127001) {
  // listed: the kernel's lookup lists it as v6-only (as it does any listener on one IPv6
  // address, ::1 among them).
  const struct {
    const char* address;
    V6Only v6only;
    bool counts;
    bool listed;
  } cases[] = {
      {"127.0.0.1", V6Only::No, true, false}, {"0.0.0.0", V6Only::No, true, false},
      {"::", V6Only::No, true, false},        {"::", V6Only::Yes, false, true},
      {"::1", V6Only::No, false, true},       {"127.0.0.2", V6Only::No, false, false},
  };
  for (const auto& c : cases) {
    const Listener listener(c.address, c.v6only);
    const std::string name = std::string(c.address) + (c.v6only == V6Only::Yes ? " (v6-only)" : "");
    ASSERT_TRUE(listener.listening()) << name << ": " << std::strerror(errno);
    EXPECT_EQ(listening_socket_inodes(listener.port()).contains(listener.inode()), c.counts)
        << name;
    const auto v6only = v6only_listeners(listener.port());
    ASSERT_TRUE(v6only) << v6only.error();
    EXPECT_EQ(v6only->contains(listener.inode()), c.listed) << name;
  }
  EXPECT_TRUE(covers_ipv4_loopback(address("::")));
  EXPECT_FALSE(covers_ipv4_loopback(address("::1")));
  EXPECT_TRUE(covers_ipv4_loopback(address("::ffff:127.0.0.1")));
  EXPECT_TRUE(covers_ipv4_loopback(address("::ffff:0.0.0.0")));
}

// The far end of a real connection is the socket the server accepted, found in the server's own
// descriptors; before the accept there is none, and the wait gives up on its limit.
TEST(PortOwnersTest, FindsTheAcceptedFarEndOfAConnection) {
  const Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.listening());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
  const SocketEnd server{address("127.0.0.1"), listener.port()};
  const SocketEnd near{address("127.0.0.1"), ntohs(from.sin_port)};

  // Still in the accept queue: the kernel knows the far end, but no file holds it yet.
  EXPECT_EQ(socket_inode(server, near), SocketLookup(std::optional<std::uint64_t>(0)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(accepted_server_end(server, near, 100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_EQ(socket_inode(server, {near.address, static_cast<std::uint16_t>(near.port + 1)}),
            SocketLookup(std::nullopt));

  // Accepted by this process: its own descriptors hold the far end.
  const int far = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(far, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(far, &st), 0);
  const std::optional<std::uint64_t> found = accepted_server_end(server, near, 1s);
  EXPECT_EQ(found, std::optional<std::uint64_t>(st.st_ino));
  EXPECT_TRUE(socket_inodes_of(::getpid()).contains(st.st_ino));
  ::close(far);
  ::close(client);
}

}  // namespace
}  // namespace tavrix::brain::detail

namespace tavrix::brain::detail {
namespace {

// One message of a listing of IPv6 listeners, as the kernel sends it: the socket, then its
// attributes (type and one byte of payload each).
std::vector<std::uint8_t> listener_message(std::uint16_t port, std::uint32_t inode,
                                           const std::vector<std::pair<int, std::uint8_t>>& attrs,
                                           std::uint8_t state = kTcpListen) {
  inet_diag_msg body{};
  body.idiag_family = AF_INET6;
  body.idiag_state = state;
  body.id.idiag_sport = htons(port);
  body.idiag_inode = inode;
  std::vector<std::uint8_t> bytes(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof body));
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
  for (const auto& [type, value] : attrs) {
    rtattr attribute{.rta_len = static_cast<unsigned short>(RTA_LENGTH(1)),
                     .rta_type = static_cast<unsigned short>(type)};
    const std::size_t at = bytes.size();
    bytes.resize(at + RTA_SPACE(1));
    std::memcpy(bytes.data() + at, &attribute, sizeof attribute);
    bytes[at + RTA_LENGTH(0)] = value;
  }
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

std::vector<std::uint8_t> bare_message(std::uint16_t type) {
  std::vector<std::uint8_t> bytes(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(int))));
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  header.nlmsg_type = type;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(SocketDiagTest, AListingOfListenersGivesTheV6OnlyOnesOnThePort) {
  const auto join = [](const std::vector<std::vector<std::uint8_t>>& messages) {
    std::vector<std::uint8_t> part;
    for (const auto& message : messages) part.insert(part.end(), message.begin(), message.end());
    return part;
  };
  const auto only = [](std::uint8_t value) {
    return std::vector<std::pair<int, std::uint8_t>>{{INET_DIAG_SHUTDOWN, 0},
                                                     {INET_DIAG_SKV6ONLY, value}};
  };
  std::set<std::uint64_t> v6only;
  EXPECT_EQ(read_v6only_listeners(
                join({listener_message(11435, 1, only(1)), listener_message(11435, 2, only(0)),
                      listener_message(11435, 3, {{INET_DIAG_SHUTDOWN, 1}}),
                      listener_message(11436, 4, only(1)),
                      listener_message(11435, 5, only(1), kTcpEstablished)}),
                11435, v6only),
            DumpRead::More);
  EXPECT_EQ(
      read_v6only_listeners(join({listener_message(11435, 6, only(1)), bare_message(NLMSG_DONE)}),
                            11435, v6only),
      DumpRead::Done);
  EXPECT_EQ(v6only, (std::set<std::uint64_t>{1, 6}));

  std::vector<std::uint8_t> cut = listener_message(11435, 7, only(1));
  cut.resize(cut.size() - 4);
  for (const auto& part : {join({bare_message(NLMSG_ERROR)}), cut}) {
    std::set<std::uint64_t> none;
    EXPECT_EQ(read_v6only_listeners(part, 11435, none), DumpRead::Failed);
    EXPECT_TRUE(none.empty());
  }
}

// In a sandbox without the kernel's socket lookup, every lookup says so at once instead of
// finding nothing, and the check on a connection of this process's own gives the reason.
TEST(PortOwnersTest, ALookupThatCannotBeAskedSaysSoAtOnce) {
  EXPECT_EQ(socket_lookup_unavailable(), std::nullopt);
  const Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.listening());
  std::thread sandboxed([&] {
    ASSERT_EQ(tavrix::testing::refuse_socket_lookup(), "");
    EXPECT_EQ(socket_lookup_unavailable(), std::optional<std::string>("Operation not permitted"));
    const SocketEnd server{address("127.0.0.1"), listener.port()};
    const SocketEnd client{address("127.0.0.1"), 40000};
    EXPECT_EQ(socket_inode(server, client),
              SocketLookup(std::unexpected("Operation not permitted")));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(accepted_server_end(server, client, 30s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // not the whole wait
    EXPECT_EQ(v6only_listeners(listener.port()),
              (std::expected<std::set<std::uint64_t>, std::string>(
                  std::unexpected("Operation not permitted"))));
    // The tables still show who listens; a :: listener counts, as nothing says it is v6-only.
    const Listener any("::", V6Only::Yes);
    EXPECT_TRUE(listening_socket_inodes(any.port()).contains(any.inode()));
  });
  sandboxed.join();
  EXPECT_EQ(socket_lookup_unavailable(), std::nullopt);  // the other threads keep it
}

}  // namespace
}  // namespace tavrix::brain::detail
