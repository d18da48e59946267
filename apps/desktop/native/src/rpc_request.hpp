#pragma once

#include <expected>
#include <optional>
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
// e.g. "invalid request body: `cmd` must be a string". Memory running out while it reads is
// thrown (std::bad_alloc), never taken for a fault of the body. Pure; any thread.
std::expected<RpcRequest, std::string> read_rpc_request(std::string_view body);

// What a call is answered when memory ran out while its body was read: the body may be fine.
inline constexpr std::string_view kCallOutOfMemory = "out of memory: the call could not be read";

// read_rpc_request, with memory running out while it reads answered as nothing (the caller
// answers kCallOutOfMemory) rather than thrown. Pure; any thread.
std::optional<std::expected<RpcRequest, std::string>> read_rpc_request_unless_out_of_memory(
    std::string_view body);

}  // namespace tavrix::desktop
