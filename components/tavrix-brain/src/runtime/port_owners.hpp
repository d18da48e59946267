#pragma once

// Who listens on a TCP port and who holds the far end of a connection, as Linux shows it: the
// kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6), its socket lookup (sock_diag) and the
// sockets a process holds open (/proc/PID/fd).

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::brain::detail {

// An address in the 16-byte IPv6 form, network byte order; an IPv4 address as ::ffff:a.b.c.d.
using SocketAddress = std::array<std::uint8_t, 16>;

// An IPv4 address (its four bytes, network order) in the 16-byte form.
SocketAddress mapped_ipv4(std::span<const std::uint8_t, 4> bytes);

// The kernel's TCP state numbers this code reads.
inline constexpr std::uint8_t kTcpEstablished = 0x01;
inline constexpr std::uint8_t kTcpListen = 0x0A;

// The most bytes read of one TCP table (some hundred thousand sockets).
inline constexpr std::size_t kMaxTcpTableBytes = std::size_t{64} << 20U;

// One address and port.
struct SocketEnd {
  SocketAddress address{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// One socket of a TCP table.
struct TcpSocket {
  SocketEnd local;
  SocketEnd remote;
  std::uint8_t state = 0;
  // The socket's inode; 0 while no file holds it (a connection the server has not accepted yet).
  std::uint64_t inode = 0;

  friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
};

// The sockets of a table in the form of /proc/net/tcp or /proc/net/tcp6: a header line, then one
// socket per line, "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...", where an
// address is 8 (IPv4) or 32 (IPv6) hex digits of the kernel's 32-bit words in this machine's
// byte order, ":" and the port in 4 hex digits. Each line is read on its own; lines of any other
// form (the header among them) are passed over.
std::vector<TcpSocket> parse_tcp_table(std::string_view table);

// Whether a listener on `address` takes connections to 127.0.0.1: 127.0.0.1 itself and the
// wildcards 0.0.0.0 and ::. Another loopback address (127.0.0.2, ::1) does not.
bool covers_ipv4_loopback(const SocketAddress& address);

// The inodes of the sockets listening on `port` whose address covers 127.0.0.1; a listener on ::
// whose inode is in `v6only` takes IPv6 connections alone and does not count.
std::set<std::uint64_t> loopback_listeners(std::span<const TcpSocket> sockets, std::uint16_t port,
                                           const std::set<std::uint64_t>& v6only = {});

// An address from its text ("127.0.0.1", "::1", "::ffff:127.0.0.1"); nothing for another text.
std::optional<SocketAddress> socket_address(std::string_view text);

// Both tables of this process's network namespace (each read up to kMaxTcpTableBytes).
std::vector<TcpSocket> read_tcp_tables();

// The inodes of every TCP socket listening on `port` and taking connections to 127.0.0.1. A
// listener on :: counts unless the kernel's socket lookup says it is v6-only (the tables do not
// show it); when the lookup cannot be asked, it counts.
std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port);

// How far one part of the kernel's answer to a listing of sockets (a sock_diag dump) went.
enum class DumpRead {
  More,    // every message read; more parts follow
  Done,    // the listing's end (NLMSG_DONE) was read
  Failed,  // an error message, or a message cut short or running past the part
};

// Reads one part of the kernel's answer to a dump of the IPv6 TCP listeners on `port`: adds to
// `v6only` the inode of each listener on `port` whose INET_DIAG_SKV6ONLY attribute is set.
// Messages about other sockets, other families and other states, attributes of other types and
// attributes cut short are passed over.
DumpRead read_v6only_listeners(std::span<const std::uint8_t> part, std::uint16_t port,
                               std::set<std::uint64_t>& v6only);

// The inodes of the v6-only IPv6 TCP listeners on `port`, as the kernel's socket lookup lists
// them; the reason when it cannot be asked or gives no whole answer within a second.
std::expected<std::set<std::uint64_t>, std::string> v6only_listeners(std::uint16_t port);

// The kernel's answer to an exact lookup of one TCP socket (NETLINK_SOCK_DIAG, a
// SOCK_DIAG_BY_FAMILY request without NLM_F_DUMP), as received: netlink messages, each a header
// and its payload. The inode of the socket whose own end is `local` and far end `remote` (0
// while no file holds it, as for a connection its server has not accepted yet); nothing when
// the reply names no such socket (an error message, another socket, a listener, a message cut
// short or running past the reply).
std::optional<std::uint64_t> read_socket_diag_reply(std::span<const std::uint8_t> reply,
                                                    const SocketEnd& local,
                                                    const SocketEnd& remote);

// What an exact socket lookup finds: the inode, or nothing; or, when the lookup itself cannot be
// asked (no NETLINK_SOCK_DIAG socket in a sandbox, a request the kernel does not take, no answer
// within a second), the system's reason.
using SocketLookup = std::expected<std::optional<std::uint64_t>, std::string>;

// Asks the kernel for the TCP socket of this network namespace whose own end is `local` and far
// end `remote` (one exact lookup, however many sockets there are): its inode (0 while no file
// holds it), or nothing when there is none.
SocketLookup socket_inode(const SocketEnd& local, const SocketEnd& remote);

// The inode of the server's end of the connection from `client` to `server` once the server has
// accepted it, waiting up to `limit` for the accept; nothing when no such connection shows or
// it is not accepted in time, and at once when the lookup cannot be asked.
std::optional<std::uint64_t> accepted_server_end(const SocketEnd& server, const SocketEnd& client,
                                                 std::chrono::milliseconds limit);

// Why the kernel's socket lookup cannot tell who holds a connection here, found by looking up a
// loopback connection this process makes and accepts itself; nothing when it finds it. Costs a
// few system calls.
std::optional<std::string> socket_lookup_unavailable();

// The inodes of the sockets process `pid` holds open (its /proc/PID/fd links "socket:[N]").
std::set<std::uint64_t> socket_inodes_of(pid_t pid);

// The same for the links in `fd_folder`, read as /proc/PID/fd: each link whose target is
// "socket:[N]", N a decimal number of at most 64 bits, gives N; other entries are passed over.
std::set<std::uint64_t> socket_inodes_in(const std::filesystem::path& fd_folder);

}  // namespace tavrix::brain::detail
