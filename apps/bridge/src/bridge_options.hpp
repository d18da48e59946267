#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::bridge {

// The largest request body: a maximal audio upload (64 MiB of WAV in Base64 is less) with room
// for the rest of the call.
inline constexpr std::size_t kMaxBodyBytes = (64U << 20U) + (64U << 10U);

// A file the bridge serves for GET requests (the page).
struct StaticAsset {
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with it, e.g. its policy
};

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: the system picks a free port
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Events kept for a client that does not read them; older ones are dropped beyond this.
  std::size_t events_per_client = 4096;
  // How often an idle event stream sends a comment line (keeps proxies and idle timers away).
  std::chrono::milliseconds event_keepalive{15'000};
  // The whole head of a request (request line and headers) must arrive within this, however
  // slowly its bytes come; otherwise the connection is closed.
  std::chrono::milliseconds head_deadline{10'000};
  // Open connections at most (event streams included). At the bound, the oldest connection on
  // which no head has come yet is closed to make room for a new one; only when every open
  // connection has sent a head is the new one closed at once.
  std::size_t max_connections = 512;
  // The page's files by request path ("/" asks for "/index.html"); none when unset.
  std::function<std::optional<StaticAsset>(std::string_view path)> assets;
  // The per-run secret; a random one when empty (tests set their own).
  std::string token;
};

}  // namespace tavrix::bridge
