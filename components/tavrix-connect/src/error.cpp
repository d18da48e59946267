/*
 * Builds the text shown for a ConnectNodeError: Io and Peer put a prefix before detail_,
 * P2PDisabled has a fixed sentence, and an errno is turned into text at construction.
 */
#include "tavrix/connect/error.hpp"

#include <fmt/format.h>

#include "tavrix/base/result.hpp"

namespace tavrix::connect {

ConnectNodeError ConnectNodeError::io(int sys_errno) {
  return io(base::os_error_text(sys_errno));
}

std::string ConnectNodeError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", detail_);
    case Kind::P2PDisabled:
      return "P2P disabled unless OperatingMode is P2P";
    case Kind::Peer:
      return fmt::format("Peer error: {}", detail_);
  }
  return {};
}

}  // namespace tavrix::connect
