#pragma once

// Who listens on a TCP port, as Linux shows it in /proc: the socket inodes of the listeners and
// the sockets a process holds open.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

namespace tavrix::brain::detail {

// The inodes of the listening sockets on `port` in /proc/net/tcp or /proc/net/tcp6 form (the
// header line, then one socket per line); lines of any other form are passed over.
std::set<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port);

// The inodes of every TCP socket listening on `port`, on any local address, IPv4 and IPv6, in
// this process's network namespace.
std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port);

// The inodes of the sockets process `pid` holds open (its /proc/PID/fd links "socket:[N]").
std::set<std::uint64_t> socket_inodes_of(pid_t pid);

// The same for the links in `fd_folder`, read as /proc/PID/fd: each link whose target is
// "socket:[N]", N a decimal number of at most 64 bits, gives N; other entries are passed over.
std::set<std::uint64_t> socket_inodes_in(const std::filesystem::path& fd_folder);

}  // namespace tavrix::brain::detail
