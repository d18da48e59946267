// The kernel's listing of the IPv6 TCP listeners on the inference server's port (a sock_diag
// dump), read to tell whether a listener on :: is v6-only and so leaves 127.0.0.1's port free.
// The input's first bytes make a few messages (family, state, port, inode, attributes with or
// without a v6-only flag) sent as the kernel sends them; the rest is other reply bytes.
// Properties: the messages with the listing's end read as Done with exactly the inodes of the
// IPv6 listeners on the port whose flag is set; without the end, as More with the same inodes;
// cut short anywhere inside a message, as Failed; and the other bytes alone, after the messages
// or on their own, never read past their end.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/port_owners.hpp"

namespace {

namespace detail = tavrix::brain::detail;

constexpr std::uint16_t kPort = 11435;

// Appends one attribute of `size` payload bytes, the first one `first`.
void add_attribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, std::size_t size,
                   std::uint8_t first) {
  const rtattr attribute{.rta_len = static_cast<unsigned short>(RTA_LENGTH(size)),
                         .rta_type = type};
  const std::size_t at = bytes.size();
  bytes.resize(at + RTA_SPACE(size), 0);
  std::memcpy(bytes.data() + at, &attribute, sizeof attribute);
  if (size > 0) bytes[at + RTA_LENGTH(0)] = first;
}

struct Made {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each message ends
  std::set<std::uint64_t> v6only;
};

Made make_messages(tavrix::fuzz::ByteReader& in) {
  Made made;
  const std::size_t count = in.byte() % 5;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t shape = in.byte();
    inet_diag_msg body{};
    body.idiag_family = (shape & 1U) != 0 ? AF_INET : AF_INET6;
    body.idiag_state = (shape & 2U) != 0 ? detail::kTcpEstablished : detail::kTcpListen;
    const std::uint16_t port = (shape & 4U) != 0 ? kPort + 1 : kPort;
    body.id.idiag_sport = htons(port);
    std::uint32_t inode = 0;
    for (int b = 0; b < 4; ++b) inode = inode << 8U | in.byte();
    body.idiag_inode = inode;

    std::vector<std::uint8_t> message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof body), 0);
    std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof body);
    // Other attributes first, of any type but the flag's and any payload size, then maybe the
    // flag itself.
    const std::size_t others = in.byte() % 4;
    for (std::size_t a = 0; a < others; ++a) {
      std::uint16_t type = in.byte();
      if (type == INET_DIAG_SKV6ONLY) type = INET_DIAG_SHUTDOWN;
      add_attribute(message, type, in.byte() % 12, in.byte());
    }
    bool flagged = false;
    if ((shape & 8U) != 0) {
      const std::uint8_t value = in.byte();
      add_attribute(message, INET_DIAG_SKV6ONLY, 1, value);
      flagged = value != 0;
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    std::memcpy(message.data(), &header, sizeof header);

    if (flagged && body.idiag_family == AF_INET6 && body.idiag_state == detail::kTcpListen &&
        port == kPort) {
      made.v6only.insert(inode);
    }
    made.bytes.insert(made.bytes.end(), message.begin(), message.end());
    made.ends.push_back(made.bytes.size());
  }
  return made;
}

std::vector<std::uint8_t> done_message() {
  std::vector<std::uint8_t> bytes(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(int))), 0);
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  header.nlmsg_type = NLMSG_DONE;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader in(data, size);
  const Made made = make_messages(in);
  const std::size_t cut = in.byte();
  const std::string_view rest = in.rest();
  const std::vector<std::uint8_t> others(rest.begin(), rest.end());

  const auto read = [](const std::vector<std::uint8_t>& part, std::set<std::uint64_t>& found) {
    return detail::read_v6only_listeners(part, kPort, found);
  };

  std::vector<std::uint8_t> whole = made.bytes;
  const std::vector<std::uint8_t> done = done_message();
  whole.insert(whole.end(), done.begin(), done.end());
  std::set<std::uint64_t> found;
  FUZZ_CHECK(read(whole, found) == detail::DumpRead::Done);
  FUZZ_CHECK(found == made.v6only);

  found.clear();
  FUZZ_CHECK(read(made.bytes, found) == detail::DumpRead::More);
  FUZZ_CHECK(found == made.v6only);

  if (!made.ends.empty()) {
    // Cut inside the last message: what came before it is read, then the part fails.
    const std::size_t start = made.ends.size() > 1 ? made.ends[made.ends.size() - 2] : 0;
    const std::size_t length = made.ends.back() - start;
    const std::size_t inside = start + 1 + cut % (length - 1);
    const std::vector<std::uint8_t> cut_short(made.bytes.begin(),
                                              made.bytes.begin() + static_cast<long>(inside));
    found.clear();
    FUZZ_CHECK(read(cut_short, found) == detail::DumpRead::Failed);
  }

  std::vector<std::uint8_t> then_others = made.bytes;
  then_others.insert(then_others.end(), others.begin(), others.end());
  found.clear();
  (void)read(then_others, found);
  FUZZ_CHECK(std::includes(found.begin(), found.end(), made.v6only.begin(), made.v6only.end()));
  found.clear();
  (void)read(others, found);
  return 0;
}
