// The kernel's answer to an exact socket lookup (sock_diag), read to find which process holds the
// far end of a connection before a conversation is sent on it. The input's first bytes make one
// socket message (family, state, both ends, inode) and how much of it is sent; the rest is other
// reply bytes. Properties: a whole message about the socket asked for reads back as exactly its
// inode, unless it is a listener; so it does with the other bytes after it, or after another
// socket's message; a message cut short, or about another socket, reads as nothing; and the
// other bytes alone never read past their end.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/port_owners.hpp"

namespace {

namespace detail = tavrix::brain::detail;

struct Made {
  std::vector<std::uint8_t> message;  // header and payload, padded to the netlink alignment
  detail::SocketEnd local;
  detail::SocketEnd remote;
  std::uint8_t state = 0;
  std::uint32_t inode = 0;
};

Made make_message(tavrix::fuzz::ByteReader& in) {
  Made made;
  inet_diag_msg body{};
  const bool ipv6 = (in.byte() & 1U) != 0;
  body.idiag_family = ipv6 ? AF_INET6 : AF_INET;
  made.state = in.byte();
  body.idiag_state = made.state;
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  for (std::size_t i = 0; i < (ipv6 ? 16U : 4U); ++i) src[i] = in.byte();
  for (std::size_t i = 0; i < (ipv6 ? 16U : 4U); ++i) dst[i] = in.byte();
  std::memcpy(body.id.idiag_src, src.data(), 16);
  std::memcpy(body.id.idiag_dst, dst.data(), 16);
  made.local.port = static_cast<std::uint16_t>(in.byte() << 8U | in.byte());
  made.remote.port = static_cast<std::uint16_t>(in.byte() << 8U | in.byte());
  body.id.idiag_sport = htons(made.local.port);
  body.id.idiag_dport = htons(made.remote.port);
  for (int i = 0; i < 4; ++i) made.inode = made.inode << 8U | in.byte();
  body.idiag_inode = made.inode;
  const auto end_address = [ipv6](const std::array<std::uint8_t, 16>& bytes) {
    return ipv6 ? bytes : detail::mapped_ipv4(std::span<const std::uint8_t, 4>(bytes.data(), 4));
  };
  made.local.address = end_address(src);
  made.remote.address = end_address(dst);

  const std::size_t attributes = in.byte() % 24;  // whatever the kernel appends
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof body) + attributes);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  made.message.resize(NLMSG_ALIGN(header.nlmsg_len), 0);
  std::memcpy(made.message.data(), &header, sizeof header);
  std::memcpy(made.message.data() + NLMSG_HDRLEN, &body, sizeof body);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader in(data, size);
  const Made made = make_message(in);
  const std::size_t cut = in.byte();
  const std::string_view rest = in.rest();
  const std::vector<std::uint8_t> others(rest.begin(), rest.end());

  const auto read = [&made](const std::vector<std::uint8_t>& reply) {
    return detail::read_socket_diag_reply(reply, made.local, made.remote);
  };
  const std::optional<std::uint64_t> expected =
      made.state == detail::kTcpListen ? std::nullopt : std::optional<std::uint64_t>(made.inode);
  FUZZ_CHECK(read(made.message) == expected);

  if (expected) {
    // The first message about the socket answers, whatever follows it.
    std::vector<std::uint8_t> then_others = made.message;
    then_others.insert(then_others.end(), others.begin(), others.end());
    FUZZ_CHECK(read(then_others) == expected);
  }

  // Another socket's message first (the far end one port off) does not hide this one.
  detail::SocketEnd shifted = made.remote;
  shifted.port = static_cast<std::uint16_t>(shifted.port + 1);
  FUZZ_CHECK(!detail::read_socket_diag_reply(made.message, made.local, shifted));
  std::vector<std::uint8_t> after_other = made.message;
  std::uint16_t port_field = 0;
  std::memcpy(&port_field,
              after_other.data() + NLMSG_HDRLEN + offsetof(inet_diag_msg, id) +
                  offsetof(inet_diag_sockid, idiag_dport),
              2);
  port_field = htons(static_cast<std::uint16_t>(ntohs(port_field) + 1));
  std::memcpy(after_other.data() + NLMSG_HDRLEN + offsetof(inet_diag_msg, id) +
                  offsetof(inet_diag_sockid, idiag_dport),
              &port_field, 2);
  after_other.insert(after_other.end(), made.message.begin(), made.message.end());
  FUZZ_CHECK(read(after_other) == expected);

  // Cut short anywhere inside its header and payload: nothing.
  if (cut < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    const std::vector<std::uint8_t> cut_short(made.message.begin(),
                                              made.message.begin() + static_cast<long>(cut));
    FUZZ_CHECK(!read(cut_short));
  }

  (void)read(others);
  return 0;
}
