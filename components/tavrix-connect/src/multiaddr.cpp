/*
 * Parses and prints /ip4/A/tcp/P addresses, with an optional /p2p/ID part when parsing. The text
 * is split at its slashes into protocol and value pairs, and the shape is checked before the
 * values. Unknown protocol names and bad values count as invalid, whereas known protocols in
 * another combination are reported as not supported.
 */
#include "tavrix/connect/multiaddr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tavrix::connect {
namespace {

constexpr std::array<std::string_view, 14> kKnownProtocols = {
    "ip4",     "ip6",  "tcp",     "udp", "dns", "dns4", "dns6",
    "dnsaddr", "quic", "quic-v1", "ws",  "wss", "p2p",  "tls"};

// Accepts plain digits up to `max`, without sign or leading zero: "0" passes, "080" does not. Five
// digits at most means the value cannot overflow 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view text) {
  std::array<std::uint8_t, 4> ip{};
  for (std::size_t i = 0; i < ip.size(); ++i) {
    const auto dot = text.find('.');
    // A dot must follow each part but the last: "1.2.3" fails at i = 2 for want of one,
    // "1.2.3.4.5" at i = 3 for having one.
    if ((dot == std::string_view::npos) != (i == ip.size() - 1)) return std::nullopt;
    const auto part = parse_decimal(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(*part);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return ip;
}

}  // namespace

// The peer id is left out, even when `peer` is set.
std::string TcpMultiaddr::to_string() const {
  return fmt::format("/ip4/{}.{}.{}.{}/tcp/{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::expected<TcpMultiaddr, ConnectNodeError> parse_tcp_multiaddr(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(ConnectNodeError::peer(fmt::format("invalid multiaddr: {}", text)));
  };
  if (text.empty() || text.front() != '/' || text.size() > 512) return invalid();
  std::vector<std::string_view> parts;
  // A trailing or doubled slash yields an empty part, which the next check refuses.
  for (std::string_view rest = text.substr(1);;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() % 2 != 0 ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return invalid();
  }
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    if (std::find(kKnownProtocols.begin(), kKnownProtocols.end(), parts[i]) ==
        kKnownProtocols.end()) {
      return invalid();
    }
  }
  const bool tcp4 = (parts.size() == 4 || (parts.size() == 6 && parts[4] == "p2p")) &&
                    parts[0] == "ip4" && parts[2] == "tcp";
  if (!tcp4) {
    return std::unexpected(
        ConnectNodeError::peer(fmt::format("Multiaddr is not supported: {}", text)));
  }
  TcpMultiaddr address;
  const auto ip = parse_ip4(parts[1]);
  const auto port = parse_decimal(parts[3], 65535);
  if (!ip || !port) return invalid();
  address.ip = *ip;
  address.port = static_cast<std::uint16_t>(*port);
  if (parts.size() == 6) {
    address.peer = PeerId::from_base58(parts[5]);
    if (!address.peer) return invalid();
  }
  return address;
}

}  // namespace tavrix::connect
