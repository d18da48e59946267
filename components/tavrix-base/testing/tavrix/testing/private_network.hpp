#pragma once

// For test programs that start peer discovery: they run through tests/netns-run, in a network
// namespace whose only interface is loopback. Including this header registers a check that runs
// before the first test and fails the whole program at once when it sees any other interface,
// so nothing ever announces itself on a real network.

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace tavrix::testing {

// The names of every network interface this process can see, up or down.
inline std::string interfaces_other_than_loopback() {
  std::string others;
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return "(interfaces cannot be listed)";
  for (const struct if_nameindex* it = list; it->if_index != 0; ++it) {
    if (std::string(it->if_name) != "lo")
      others += std::string(others.empty() ? "" : " ") + it->if_name;
  }
  ::if_freenameindex(list);
  return others;
}

class PrivateNetworkCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string others = interfaces_other_than_loopback();
    ASSERT_TRUE(others.empty()) << "this program starts peer discovery and must run through "
                                   "tests/netns-run; interfaces seen besides lo: "
                                << others;
  }
};

inline ::testing::Environment* const kPrivateNetworkCheck =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkCheck);

}  // namespace tavrix::testing
