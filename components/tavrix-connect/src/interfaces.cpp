// Local IPv4 addresses (getifaddrs) and a netlink watcher for address and link changes.
#include "interfaces.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstring>

namespace tavrix::connect::detail {

// Returns an empty list when getifaddrs fails, which callers cannot tell from a machine with no
// address.
std::vector<std::array<std::uint8_t, 4>> local_ipv4_addresses() {
  std::vector<std::array<std::uint8_t, 4>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry can come without an address, so the null test has to precede the look at its
    // family.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in address{};
    std::memcpy(&address, it->ifa_addr, sizeof(address));
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &address.sin_addr.s_addr, ip.size());
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<MulticastInterface> multicast_ipv4_interfaces() {
  std::vector<MulticastInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
    const unsigned index = ::if_nametoindex(it->ifa_name);
    // Zero is if_nametoindex's failure value, for instance when the interface vanished after the
    // list was taken.
    if (index == 0) continue;
    // An interface with several addresses has one list entry for each; the first one met is kept.
    if (std::any_of(out.begin(), out.end(), [&](const auto& i) { return i.index == index; })) {
      continue;
    }
    sockaddr_in address{};
    std::memcpy(&address, it->ifa_addr, sizeof(address));
    MulticastInterface found{index, {}};
    std::memcpy(found.address.data(), &address.sin_addr.s_addr, found.address.size());
    out.push_back(found);
  }
  ::freeifaddrs(list);
  return out;
}

// Shared so that a pending read can keep the descriptor and buffer alive after the watcher itself
// is gone.
struct InterfaceWatcher::State : std::enable_shared_from_this<InterfaceWatcher::State> {
  explicit State(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  std::array<std::uint8_t, 8192> buffer{};
  std::function<void()> on_change;

  // The notifications are drained but not parsed: any arrival just means something changed, and
  // on_change has to look up the current interfaces itself.
  void read() {
    descriptor.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](std::error_code ec, std::size_t) {
                                 // Closing the descriptor ends the pending read with an error;
                                 // returning here stops the loop and drops the reference held by
                                 // self.
                                 if (ec) return;
                                 self->on_change();
                                 self->read();
                               });
  }
};

std::unique_ptr<InterfaceWatcher> InterfaceWatcher::start(asio::io_context& io,
                                                          std::function<void()> on_change) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto watcher = std::unique_ptr<InterfaceWatcher>(new InterfaceWatcher());
  watcher->state_ = std::make_shared<State>(io);
  // From here the descriptor owns fd and closes it; the failure path above had to do so by hand.
  watcher->state_->descriptor.assign(fd);
  // Set before the first read, whose completion calls it without testing for an empty function.
  watcher->state_->on_change = std::move(on_change);
  watcher->state_->read();
  return watcher;
}

// Closing cancels a waiting read, but one that has already completed may still be queued with
// success. The empty on_change makes that late call do nothing. No lock guards this, so destroy
// the watcher on the io_context's thread.
InterfaceWatcher::~InterfaceWatcher() {
  if (!state_) return;
  std::error_code ec;
  state_->descriptor.close(ec);
  state_->on_change = [] {};
}

}  // namespace tavrix::connect::detail
