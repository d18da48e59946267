#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tavrix/base/json.hpp"

namespace tavrix::desktop {

// One call from the page: {"cmd": name, "args": object} (the window's invoke message, the body
// of the bridge's POST /api/rpc).
struct RpcRequest {
  std::string cmd;
  base::Json args;  // always an object
};

// Reads a request body with the strict JSON reader (no duplicate keys, bounded nesting): an
// object whose "cmd" is a string and whose "args", when present and not null, is an object
// (absent or null: no arguments); other members are ignored. Fails with a text for the caller,
// e.g. "invalid request body: `cmd` must be a string". Pure; any thread.
std::expected<RpcRequest, std::string> read_rpc_request(std::string_view body);

}  // namespace tavrix::desktop
