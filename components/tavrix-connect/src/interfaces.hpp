#pragma once

// The machine's IPv4 interfaces, and a netlink watcher that reports changes to their addresses.

#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tavrix::connect::detail {

// The IPv4 addresses of interfaces that are up, each once.
std::vector<std::array<std::uint8_t, 4>> local_ipv4_addresses();

// An interface that is up, has multicast and an IPv4 address: its index and first address.
struct MulticastInterface {
  unsigned index = 0;
  std::array<std::uint8_t, 4> address{};
  friend bool operator==(const MulticastInterface&, const MulticastInterface&) = default;
};
std::vector<MulticastInterface> multicast_ipv4_interfaces();

class InterfaceWatcher {
 public:
  // nullptr when netlink is not available. `on_change` runs on the io_context's thread.
  static std::unique_ptr<InterfaceWatcher> start(asio::io_context& io,
                                                 std::function<void()> on_change);
  ~InterfaceWatcher();
  InterfaceWatcher(const InterfaceWatcher&) = delete;
  InterfaceWatcher& operator=(const InterfaceWatcher&) = delete;

 private:
  InterfaceWatcher() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrix::connect::detail
