#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/connect/error.hpp"
#include "tavrix/connect/peer_id.hpp"

namespace tavrix::connect {

// The one address form the link dials and listens on: /ip4/A.B.C.D/tcp/PORT, optionally
// followed by /p2p/<peer id>.
struct TcpMultiaddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  std::optional<PeerId> peer{};

  // "/ip4/A.B.C.D/tcp/PORT" (without the peer part).
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TcpMultiaddr&, const TcpMultiaddr&) = default;
};

// Parses a multiaddress text. A well-formed address of another kind (ip6, udp, dns, ...) fails
// with Peer "Multiaddr is not supported: <text>"; text that is no multiaddress fails with Peer
// "invalid multiaddr: <text>".
std::expected<TcpMultiaddr, ConnectNodeError> parse_tcp_multiaddr(std::string_view text);

}  // namespace tavrix::connect
