/*
 * Finds out which sockets serve a loopback port and which process holds them. Listeners come from
 * the text tables under /proc/net, single connections from the kernel's sock_diag lookup over
 * netlink, and a process's sockets from the links in its /proc fd folder; the inode number ties
 * the three together. Addresses are kept in 16-byte form with IPv4 mapped into IPv6, so ends from
 * the different sources compare directly. The parsers take plain text or bytes and check each
 * length before using it.
 */
#include "runtime/port_owners.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Runs of spaces count as one separator, as the tables pad their columns. The words point into the
// line and are valid just as long as it is.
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
  // Both conditions are needed: "12x" parses as 12 but stops early, and a number too large for the
  // type reports an error.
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

// The first 12 bytes mark a mapped IPv4 address, and the last four are filled in by mapped_ipv4.
constexpr SocketAddress kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
// ::, where a listener takes IPv4 connections too unless it is v6-only.
constexpr SocketAddress kAnyIpv6{};

// "ADDRESS:PORT" as the tables write it.
std::optional<SocketEnd> read_end(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port_hex = text.substr(colon + 1);
  SocketEnd end;
  // Unlike the address, the port is printed as an ordinary number: "1F90" is 8080, with no byte
  // order to undo.
  if (port_hex.size() != 4 || !read_number(port_hex, end.port, 16)) return std::nullopt;
  // Eight digits are one IPv4 word and 32 are four IPv6 words. Other lengths are refused, which
  // also keeps substr inside the text.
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
  // Ports in a socket id are in network order, while SocketEnd holds them in the machine's own.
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
  // Compared in mapped form, so an IPv6 socket that carries an IPv4 connection matches the same
  // ends as a plain IPv4 one.
  if (diag_end(message.idiag_family, message.id.idiag_src, message.id.idiag_sport) != local ||
      diag_end(message.idiag_family, message.id.idiag_dst, message.id.idiag_dport) != remote) {
    return std::nullopt;
  }
  // May be 0 for a connection not yet accepted. That differs from nothing, which means the message
  // is about another socket.
  return message.idiag_inode;
}

std::optional<TcpSocket> read_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  const std::vector<std::string_view> fields = words(line);
  // The inode is the tenth field, index 9; further columns are ignored.
  if (fields.size() < 10) return std::nullopt;
  const std::string_view slot = fields[0];
  std::uint64_t slot_number = 0;
  // A slot looks like "12:". The table's heading starts with "sl", has no colon there and is
  // dropped by this test.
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
  // Two hex digits, for example "0A" for 10, the kernel's number for a listening socket.
  if (fields[3].size() != 2 || !read_number(fields[3], socket.state, 16)) return std::nullopt;
  if (!read_number(fields[9], socket.inode, 10)) return std::nullopt;
  return socket;
}

// A netlink socket to the kernel's socket lookup, its answers bounded to a second each; the
// system's reason when there is none (a sandbox that refuses it, a kernel without it).
std::expected<base::UniqueFd, std::string> open_diag_socket() {
  // Close-on-exec keeps the descriptor out of programs started meanwhile.
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  // Without a limit, a missing answer would block the caller in recv for good.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends one request to the kernel; the system's reason when it is not taken.
template <typename Request>
std::optional<std::string> send_diag_request(int fd, const Request& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  // A short send is a failure too: the kernel would have only part of the request.
  if (sent == static_cast<ssize_t>(sizeof request)) return std::nullopt;
  return sent < 0 ? std::string(std::strerror(errno)) : std::string("the request was cut short");
}

// Receives one answer into `buffer`: its length, or the system's reason (no answer within the
// socket's second among them).
std::expected<std::size_t, std::string> receive_diag_answer(int fd,
                                                            std::span<std::uint8_t> buffer) {
  ssize_t received = -1;
  do {
    received = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    // With the receive limit set, these codes mean that the second ran out, so they get a clearer
    // text than the system's own.
    return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK
                               ? std::string("no answer within a second")
                               : std::string(std::strerror(errno)));
  }
  if (received == 0) return std::unexpected(std::string("the kernel closed the lookup"));
  return static_cast<std::size_t>(received);
}

// The sock_diag request for TCP sockets of `family` in `states`.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest diag_request(std::uint8_t family, std::uint32_t states, std::uint16_t flags) {
  // Starts zeroed, so ports and addresses the caller does not fill in stay 0.
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  // This value in both words tells the kernel not to compare cookies. Zeros would be taken as a
  // cookie to match, and the lookup would fail.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// Whether the attributes after a listener's inet_diag_msg hold INET_DIAG_SKV6ONLY set.
bool v6only_attribute(std::span<const std::uint8_t> attributes) {
  while (attributes.size() >= sizeof(rtattr)) {
    rtattr attribute{};
    // Copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&attribute, attributes.data(), sizeof attribute);
    // A length below the header's size could keep the loop from moving on, and one above the rest
    // would read past the end.
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size()) break;
    // The value must hold at least one byte: the header takes 4, so a one-byte flag has length 5
    // and sits at index 4.
    if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0)) {
      return attributes[RTA_LENGTH(0)] != 0;
    }
    // Attributes are padded to 4 bytes, so one of length 5 is followed by the next at offset 8.
    const std::size_t next = RTA_ALIGN(attribute.rta_len);
    if (next >= attributes.size()) break;
    attributes = attributes.subspan(next);
  }
  return false;
}

std::vector<TcpSocket> read_table(const char* path) {
  // A table that cannot be read, such as tcp6 on a system without IPv6, counts as one with no
  // sockets.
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
    // A last line without a newline is still read, and the emptied view then ends the loop.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // A line that does not parse is skipped, so one odd line does not cost the others.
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

std::set<std::uint64_t> loopback_listeners(std::span<const TcpSocket> sockets, std::uint16_t port,
                                           const std::set<std::uint64_t>& v6only) {
  std::set<std::uint64_t> inodes;
  for (const TcpSocket& socket : sockets) {
    // The v6-only set is consulted just for ::, because an IPv4 or mapped address takes IPv4
    // connections by its nature. Entries with inode 0 are left out, as they identify no socket.
    if (socket.state == kTcpListen && socket.local.port == port && socket.inode != 0 &&
        covers_ipv4_loopback(socket.local.address) &&
        !(socket.local.address == kAnyIpv6 && v6only.contains(socket.inode))) {
      inodes.insert(socket.inode);
    }
  }
  return inodes;
}

std::optional<SocketAddress> socket_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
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
  const std::vector<TcpSocket> sockets = read_tcp_tables();
  const bool on_any_ipv6 = std::ranges::any_of(sockets, [port](const TcpSocket& socket) {
    return socket.state == kTcpListen && socket.local.port == port &&
           socket.local.address == kAnyIpv6;
  });
  // Asked only when it matters: a listener on :: may take IPv4 connections or not.
  std::set<std::uint64_t> v6only;
  // If the kernel gives no answer the set stays empty, and a listener on :: is then counted as
  // taking IPv4 too.
  if (on_any_ipv6) v6only = v6only_listeners(port).value_or(std::set<std::uint64_t>{});
  return loopback_listeners(sockets, port, v6only);
}

// Reads one received part of the kernel's listing and adds to v6only, which the caller carries
// from part to part. More asks for another part, Done marks the kernel's end message, and Failed
// means that the set gathered so far is incomplete.
DumpRead read_v6only_listeners(std::span<const std::uint8_t> part, std::uint16_t port,
                               std::set<std::uint64_t>& v6only) {
  while (part.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, part.data(), sizeof header);
    // Checked before anything behind the header is touched, and needed for progress: a length of 0
    // would leave the loop on the same message.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > part.size()) {
      return DumpRead::Failed;
    }
    if (header.nlmsg_type == NLMSG_DONE) return DumpRead::Done;
    if (header.nlmsg_type == NLMSG_ERROR) return DumpRead::Failed;
    // The attributes begin after the padded message, so both their offset and their size are
    // counted from here.
    constexpr std::size_t kBody = NLMSG_ALIGN(sizeof(inet_diag_msg));
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg message{};
      std::memcpy(&message, part.data() + NLMSG_HDRLEN, sizeof message);
      const std::size_t payload = header.nlmsg_len - NLMSG_HDRLEN;
      // The port is tested here again, although the request already asks the kernel for that port
      // alone.
      if (message.idiag_family == AF_INET6 && message.idiag_state == kTcpListen &&
          ntohs(message.id.idiag_sport) == port && payload > kBody &&
          v6only_attribute(part.subspan(NLMSG_HDRLEN + kBody, payload - kBody))) {
        v6only.insert(message.idiag_inode);
      }
    }
    // Messages start on 4-byte bounds. The last one may lack its padding, hence the comparison
    // with the size before moving on.
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    if (next >= part.size()) return DumpRead::More;
    part = part.subspan(next);
  }
  // Bytes left over here are too few for a header, so the part was cut off.
  return part.empty() ? DumpRead::More : DumpRead::Failed;
}

std::expected<std::set<std::uint64_t>, std::string> v6only_listeners(std::uint16_t port) {
  // Listeners on one port are few; this bounds what a kernel that never ends its listing costs.
  constexpr int kMaxParts = 1024;
  constexpr auto kLimit = std::chrono::seconds(1);
  auto fd = open_diag_socket();
  if (!fd) return std::unexpected(std::move(fd).error());
  // The states field has one bit per state, so listening, state 10, is 0x400. The dump flag asks
  // for all matches instead of one socket.
  DiagRequest message = diag_request(AF_INET6, 1U << kTcpListen, NLM_F_REQUEST | NLM_F_DUMP);
  // The kernel lists only the listeners on this port.
  message.request.id.idiag_sport = htons(port);
  if (auto refused = send_diag_request(fd->get(), message)) return std::unexpected(*refused);

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // 65536 bytes: a netlink message that does not fit the buffer loses its tail, and the parser
  // would then report a failure.
  std::vector<std::uint8_t> buffer(std::size_t{64} << 10U);
  std::set<std::uint64_t> v6only;
  for (int part = 0; part < kMaxParts && std::chrono::steady_clock::now() < deadline; ++part) {
    auto received = receive_diag_answer(fd->get(), buffer);
    // The set is returned just when the listing reached its end; on an error, what was gathered is
    // dropped.
    if (!received) return std::unexpected(std::move(received).error());
    switch (read_v6only_listeners(std::span(buffer.data(), *received), port, v6only)) {
      case DumpRead::Done:
        return v6only;
      case DumpRead::Failed:
        return std::unexpected(std::string("the kernel's listing could not be read"));
      case DumpRead::More:
        break;
    }
  }
  return std::unexpected(std::string("the kernel's listing did not end within a second"));
}

// Walks the messages as read_v6only_listeners does, but stops at the first one about the wanted
// connection. Nothing means that no such socket was reported.
std::optional<std::uint64_t> read_socket_diag_reply(std::span<const std::uint8_t> reply,
                                                    const SocketEnd& local,
                                                    const SocketEnd& remote) {
  while (reply.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size()) return std::nullopt;
    // The kernel reports an unknown connection as an error message, so this means not found, not
    // that the lookup itself is unavailable.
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

SocketLookup socket_inode(const SocketEnd& local, const SocketEnd& remote) {
  auto fd = open_diag_socket();
  if (!fd) return std::unexpected(std::move(fd).error());

  // The kernel keeps IPv4 addresses as four bytes, so a pair that is mapped on both sides is asked
  // for as IPv4.
  const bool ipv4 = is_mapped_ipv4(local.address) && is_mapped_ipv4(remote.address);
  // All state bits are set and the dump flag is absent: one exact socket is wanted, whatever its
  // state.
  DiagRequest message = diag_request(ipv4 ? AF_INET : AF_INET6, ~0U, NLM_F_REQUEST);
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  // For IPv4 the 12 prefix bytes are skipped and 16 - 12 = 4 are copied; for IPv6 all 16 are.
  const std::size_t offset = ipv4 ? 12 : 0;
  std::memcpy(message.request.id.idiag_src, local.address.data() + offset, 16 - offset);
  std::memcpy(message.request.id.idiag_dst, remote.address.data() + offset, 16 - offset);
  if (auto refused = send_diag_request(fd->get(), message)) return std::unexpected(*refused);

  std::array<std::uint8_t, 8192> buffer{};
  auto received = receive_diag_answer(fd->get(), buffer);
  if (!received) return std::unexpected(std::move(received).error());
  // An inner nothing says that the kernel answered without a match, while the error cases above
  // say that it could not be asked. accepted_server_end waits on the first and gives up on the
  // second.
  return read_socket_diag_reply(std::span(buffer.data(), *received), local, remote);
}

std::optional<std::uint64_t> accepted_server_end(const SocketEnd& server, const SocketEnd& client,
                                                 std::chrono::milliseconds limit) {
  // A server accepts a new connection within moments; until then its end has no inode.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pause doubles from 100 microseconds: 200, 400, 800, 1600, 3200, then 5000, where it stays.
  // A quick accept is seen early and a slow one costs few lookups.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const SocketLookup looked_up = socket_inode(server, client);
    if (!looked_up) return std::nullopt;  // no answer will come by waiting
    const std::optional<std::uint64_t>& inode = *looked_up;
    // Not found and inode 0 are treated alike: the server has not accepted yet.
    if (inode && *inode != 0) return inode;
    // Asked after the lookup, so even a limit of zero gets one try.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

// Returns nothing when the lookup works here, otherwise the reason it does not. It tests the path
// that socket_inode uses on a connection whose right answer is known.
std::optional<std::string> socket_lookup_unavailable() {
  // A connection of this process's own on 127.0.0.1: the lookup must find the end it accepted.
  const base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one, and getsockname writes it back into address
  // for the connect below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const auto as_socket = [](sockaddr_in& in) { return reinterpret_cast<sockaddr*>(&in); };
  const auto cannot_connect = [] {
    return std::string("cannot make a loopback connection to look up: ") + std::strerror(errno);
  };
  if (!listener.valid() || ::bind(listener.get(), as_socket(address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), as_socket(address), &length) != 0) {
    return cannot_connect();
  }
  const base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int connected = -1;
  if (client.valid()) {
    do {
      // This returns although nobody has called accept yet, because the kernel completes the
      // connection into the listener's queue. One thread can therefore play both sides.
      connected = ::connect(client.get(), as_socket(address), sizeof address);
    } while (connected != 0 && errno == EINTR);
  }
  sockaddr_in near{};
  length = sizeof near;
  if (connected != 0 || ::getsockname(client.get(), as_socket(near), &length) != 0) {
    return cannot_connect();
  }
  const base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  struct stat st {};
  // The inode from fstat is the expected answer. The connection must be accepted first, since its
  // end has no inode before that.
  if (!accepted.valid() || ::fstat(accepted.get(), &st) != 0) return cannot_connect();

  const std::array<std::uint8_t, 4> loopback = {127, 0, 0, 1};
  // The accepted end is the local one here, so the listener's port comes first and the client's
  // second.
  const SocketLookup found =
      socket_inode({.address = mapped_ipv4(loopback), .port = ntohs(address.sin_port)},
                   {.address = mapped_ipv4(loopback), .port = ntohs(near.sin_port)});
  if (!found) return found.error();
  // Comparing as optionals lets a missing socket and a wrong inode fail alike.
  if (*found != std::optional<std::uint64_t>(st.st_ino)) {
    return std::string("it does not find this process's own connection");
  }
  return std::nullopt;
}

// A process that has ended, or whose folder may not be read, gives an empty set, so callers see it
// as holding no sockets.
std::set<std::uint64_t> socket_inodes_of(pid_t pid) {
  return socket_inodes_in("/proc/" + std::to_string(pid) + "/fd");
}

std::set<std::uint64_t> socket_inodes_in(const std::filesystem::path& fd_folder) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_folder, ec);
  // An error while listing ends the loop, and the inodes found until then are returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    // A descriptor may be closed between listing and reading; its failed link is skipped like one
    // to an ordinary file.
    if (link_ec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // "socket:[12345]" has 14 characters, so 14 - 8 - 1 = 5 digits are kept. The prefix and the
    // closing bracket were both checked, so the size cannot go below zero.
    const std::string_view digits =
        std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (read_number(digits, inode, 10)) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace tavrix::brain::detail
