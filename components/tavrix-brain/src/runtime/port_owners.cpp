#include "runtime/port_owners.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tavrix/base/files.hpp"

namespace tavrix::brain::detail {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A number in `base` filling all of `text`: digits only (no sign, no prefix).
template <typename Number>
bool read_number(std::string_view text, Number& value, int base) {
  if (text.empty()) return false;
  if (base == 16 && !std::ranges::all_of(text, is_hex_digit)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as it lies in memory, read as a number in
// this machine's byte order: copying the number back gives the address's own bytes.
bool read_address_words(std::string_view hex, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size() / 4; ++i) {
    std::uint32_t word = 0;
    if (!read_number(hex.substr(i * 8, 8), word, 16)) return false;
    std::memcpy(out.data() + i * 4, &word, 4);
  }
  return true;
}

constexpr SocketAddress kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

// "ADDRESS:PORT" as the tables write it.
std::optional<SocketEnd> read_end(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port_hex = text.substr(colon + 1);
  SocketEnd end;
  if (port_hex.size() != 4 || !read_number(port_hex, end.port, 16)) return std::nullopt;
  if (hex.size() == 8) {
    std::array<std::uint8_t, 4> ipv4{};
    if (!read_address_words(hex, ipv4)) return std::nullopt;
    end.address = mapped_ipv4(ipv4);
  } else if (hex.size() == 32) {
    if (!read_address_words(hex, end.address)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return end;
}

bool is_mapped_ipv4(const SocketAddress& address) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, address.begin());
}

// An end of a sock_diag socket id: the address words as they lie in memory (network order).
SocketEnd diag_end(std::uint8_t family, const std::uint32_t (&words)[4], std::uint16_t port) {
  SocketEnd end;
  end.port = ntohs(port);
  if (family == AF_INET) {
    std::array<std::uint8_t, 4> ipv4{};
    std::memcpy(ipv4.data(), &words[0], 4);
    end.address = mapped_ipv4(ipv4);
  } else {
    std::memcpy(end.address.data(), words, 16);
  }
  return end;
}

// The inode of a sock_diag message about the socket with these ends; nothing for another socket
// (a listener, which the kernel's lookup falls back to, among them).
std::optional<std::uint64_t> diag_inode(const inet_diag_msg& message, const SocketEnd& local,
                                        const SocketEnd& remote) {
  if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return std::nullopt;
  if (message.idiag_state == kTcpListen) return std::nullopt;
  if (diag_end(message.idiag_family, message.id.idiag_src, message.id.idiag_sport) != local ||
      diag_end(message.idiag_family, message.id.idiag_dst, message.id.idiag_dport) != remote) {
    return std::nullopt;
  }
  return message.idiag_inode;
}

std::optional<TcpSocket> read_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  const std::vector<std::string_view> fields = words(line);
  if (fields.size() < 10) return std::nullopt;
  const std::string_view slot = fields[0];
  std::uint64_t slot_number = 0;
  if (slot.size() < 2 || !slot.ends_with(':') ||
      !read_number(slot.substr(0, slot.size() - 1), slot_number, 10)) {
    return std::nullopt;
  }
  TcpSocket socket;
  const std::optional<SocketEnd> local = read_end(fields[1]);
  const std::optional<SocketEnd> remote = read_end(fields[2]);
  // Both ends of one socket are of one family.
  if (!local || !remote || fields[1].size() != fields[2].size()) return std::nullopt;
  socket.local = *local;
  socket.remote = *remote;
  if (fields[3].size() != 2 || !read_number(fields[3], socket.state, 16)) return std::nullopt;
  if (!read_number(fields[9], socket.inode, 10)) return std::nullopt;
  return socket;
}

std::vector<TcpSocket> read_table(const char* path) {
  auto text = base::read_text_file(path, kMaxTcpTableBytes);
  if (!text) return {};
  return parse_tcp_table(*text);
}

}  // namespace

std::vector<TcpSocket> parse_tcp_table(std::string_view table) {
  std::vector<TcpSocket> sockets;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (std::optional<TcpSocket> socket = read_line(line)) sockets.push_back(*socket);
  }
  return sockets;
}

SocketAddress mapped_ipv4(std::span<const std::uint8_t, 4> bytes) {
  SocketAddress address = kMappedPrefix;
  std::memcpy(address.data() + 12, bytes.data(), 4);
  return address;
}

bool covers_ipv4_loopback(const SocketAddress& address) {
  constexpr SocketAddress kAny{};
  constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};
  constexpr std::array<std::uint8_t, 4> kAnyIpv4 = {0, 0, 0, 0};
  return address == kAny || address == mapped_ipv4(kLoopback) || address == mapped_ipv4(kAnyIpv4);
}

std::set<std::uint64_t> loopback_listeners(std::span<const TcpSocket> sockets, std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  for (const TcpSocket& socket : sockets) {
    if (socket.state == kTcpListen && socket.local.port == port && socket.inode != 0 &&
        covers_ipv4_loopback(socket.local.address)) {
      inodes.insert(socket.inode);
    }
  }
  return inodes;
}

std::optional<SocketAddress> socket_address(std::string_view text) {
  const std::string copy(text);
  std::array<std::uint8_t, 4> ipv4{};
  if (::inet_pton(AF_INET, copy.c_str(), ipv4.data()) == 1) return mapped_ipv4(ipv4);
  SocketAddress address{};
  if (::inet_pton(AF_INET6, copy.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

std::vector<TcpSocket> read_tcp_tables() {
  std::vector<TcpSocket> sockets = read_table("/proc/net/tcp");
  std::vector<TcpSocket> ipv6 = read_table("/proc/net/tcp6");
  sockets.insert(sockets.end(), ipv6.begin(), ipv6.end());
  return sockets;
}

std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port) {
  return loopback_listeners(read_tcp_tables(), port);
}

std::optional<std::uint64_t> read_socket_diag_reply(std::span<const std::uint8_t> reply,
                                                    const SocketEnd& local,
                                                    const SocketEnd& remote) {
  while (reply.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size()) return std::nullopt;
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg message{};
      std::memcpy(&message, reply.data() + NLMSG_HDRLEN, sizeof message);
      if (const std::optional<std::uint64_t> inode = diag_inode(message, local, remote)) {
        return inode;
      }
    }
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    if (next >= reply.size()) break;
    reply = reply.subspan(next);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> socket_inode(const SocketEnd& local, const SocketEnd& remote) {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const bool ipv4 = is_mapped_ipv4(local.address) && is_mapped_ipv4(remote.address);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  const std::size_t offset = ipv4 ? 12 : 0;
  std::memcpy(message.request.id.idiag_src, local.address.data() + offset, 16 - offset);
  std::memcpy(message.request.id.idiag_dst, remote.address.data() + offset, 16 - offset);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 8192> buffer{};
  ssize_t received = -1;
  do {
    received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  return read_socket_diag_reply(std::span(buffer.data(), static_cast<std::size_t>(received)), local,
                                remote);
}

std::optional<std::uint64_t> accepted_server_end(const SocketEnd& server, const SocketEnd& client,
                                                 std::chrono::milliseconds limit) {
  // A server accepts a new connection within moments; until then its end has no inode.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const std::optional<std::uint64_t> inode = socket_inode(server, client);
    if (inode && *inode != 0) return inode;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

std::set<std::uint64_t> socket_inodes_of(pid_t pid) {
  return socket_inodes_in("/proc/" + std::to_string(pid) + "/fd");
}

std::set<std::uint64_t> socket_inodes_in(const std::filesystem::path& fd_folder) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const std::string_view digits =
        std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (read_number(digits, inode, 10)) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace tavrix::brain::detail
