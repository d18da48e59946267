/*
 * Turns the text of a call into a command name and an arguments object, or into a refusal with one
 * common prefix. The second reader wraps the first and differs only when memory runs out.
 */
#include "rpc_request.hpp"

#include <new>

namespace tavrix::desktop {
namespace {

std::unexpected<std::string> refuse(std::string_view why) {
  return std::unexpected("invalid request body: " + std::string(why));
}

}  // namespace

std::expected<RpcRequest, std::string> read_rpc_request(std::string_view body) {
  auto parsed = base::parse_strict(body);
  if (!parsed) return refuse(parsed.error().message());
  base::Json& document = *parsed;
  if (!document.is_object()) {
    return refuse("expected an object {\"cmd\": name, \"args\": object}");
  }
  const auto cmd = document.find("cmd");
  if (cmd == document.end() || !cmd->is_string()) return refuse("`cmd` must be a string");
  // args starts as an empty object, so absent or null arguments need no case of their own.
  RpcRequest request{cmd->get<std::string>(), base::Json::object()};
  const auto args = document.find("args");
  if (args != document.end() && !args->is_null()) {
    if (!args->is_object()) return refuse("`args` must be an object");
    // Moved out of the parsed document, which is not used afterwards, to spare a copy.
    request.args = std::move(*args);
  }
  return request;
}

std::optional<std::expected<RpcRequest, std::string>> read_rpc_request_unless_out_of_memory(
    std::string_view body) {
  try {
    return read_rpc_request(body);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tavrix::desktop
