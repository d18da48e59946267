// The kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6), read to tell who listens on the
// inference server's port and who holds the far end of a connection before a conversation is
// sent on it. The input's first bytes make one socket (family, both ends, state, inode, slot),
// written as the kernel writes its line; the rest is other table text. Properties: that line
// reads back as exactly that socket (an IPv4 address in its ::ffff: form); each line is read on
// its own, so the rest read before and after the line gives its own sockets around it, whatever
// it holds; and the socket counts as a listener on 127.0.0.1 exactly when it listens, has an
// inode and its address is 127.0.0.1, 0.0.0.0 or :: (the last unless the lookup names it
// v6-only).

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/port_owners.hpp"

namespace {

namespace detail = tavrix::brain::detail;

// The kernel writes each 32-bit word of an address as it lies in memory, read as a number.
std::string words_of(const std::uint8_t* bytes, std::size_t count) {
  std::string hex;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i * 4, 4);
    hex += fmt::format("{:08X}", word);
  }
  return hex;
}

struct Made {
  detail::TcpSocket socket;
  std::string line;
};

// One socket from the reader's bytes and its line in the kernel's form (tcp4_seq_show,
// tcp6_seq_show).
Made make_socket(tavrix::fuzz::ByteReader& in) {
  const bool ipv6 = (in.byte() & 1U) != 0;
  const std::size_t address_bytes = ipv6 ? 16 : 4;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  for (std::size_t i = 0; i < address_bytes; ++i) local[i] = in.byte();
  for (std::size_t i = 0; i < address_bytes; ++i) remote[i] = in.byte();
  const auto u16 = [&in] { return static_cast<std::uint16_t>(in.byte() << 8U | in.byte()); };
  const std::uint16_t local_port = u16();
  const std::uint16_t remote_port = u16();
  const std::uint8_t state = in.byte();
  std::uint64_t inode = 0;
  for (int i = 0; i < 5; ++i) inode = inode << 8U | in.byte();  // the kernel's inodes are 32-bit
  const unsigned slot = in.byte();

  const auto as_socket_address = [ipv6](const std::array<std::uint8_t, 16>& bytes) {
    return ipv6 ? bytes : detail::mapped_ipv4(std::span<const std::uint8_t, 4>(bytes.data(), 4));
  };
  Made made;
  made.socket = {.local = {.address = as_socket_address(local), .port = local_port},
                 .remote = {.address = as_socket_address(remote), .port = remote_port},
                 .state = state,
                 .inode = inode};
  made.line = fmt::format(
      "{:4}: {}:{:04X} {}:{:04X} {:02X} {:08X}:{:08X} {:02X}:{:08X} {:08X} {:5} {:8} {} 2 "
      "0000000000000000 100 0 0 10 0",
      slot, words_of(local.data(), address_bytes / 4), local_port,
      words_of(remote.data(), address_bytes / 4), remote_port, state, 0, 0, 0, 0, 0, 1000, 0,
      inode);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader in(data, size);
  const Made made = make_socket(in);
  const std::string rest(in.rest());

  const std::vector<detail::TcpSocket> alone = detail::parse_tcp_table(made.line);
  FUZZ_CHECK(alone.size() == 1U, made.line);
  FUZZ_CHECK(alone.front() == made.socket, made.line);

  const std::vector<detail::TcpSocket> around = detail::parse_tcp_table(rest);
  std::vector<detail::TcpSocket> expected = around;
  expected.push_back(made.socket);
  expected.insert(expected.end(), around.begin(), around.end());
  FUZZ_CHECK(detail::parse_tcp_table(rest + "\n" + made.line + "\n" + rest) == expected, made.line);

  const detail::SocketAddress& address = made.socket.local.address;
  const auto ipv4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return detail::SocketAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  };
  const bool covers = address == ipv4(127, 0, 0, 1) || address == ipv4(0, 0, 0, 0) ||
                      address == detail::SocketAddress{};
  const bool listener = made.socket.state == detail::kTcpListen && made.socket.inode != 0 && covers;
  FUZZ_CHECK(
      detail::loopback_listeners(alone, made.socket.local.port).contains(made.socket.inode) ==
          listener,
      made.line);
  // Named v6-only by the kernel's lookup, a listener on :: takes no IPv4 connection; the name
  // changes nothing for a listener on any other address.
  const std::set<std::uint64_t> v6only = {made.socket.inode};
  FUZZ_CHECK(
      detail::loopback_listeners(alone, made.socket.local.port, v6only)
              .contains(made.socket.inode) == (listener && address != detail::SocketAddress{}),
      made.line);
  return 0;
}
