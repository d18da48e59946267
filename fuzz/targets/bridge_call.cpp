// A call as the window and tavrix-bridge read it from a message or request body: the body
// reader and the strict argument decoding behind it. A refused body is named as such; an accepted
// one has a name and an object of arguments. Decoding a known command either yields one value per
// parameter or names the command and one of its parameters; every rejection text stays short
// (outside text in it is cut).

#include <cstddef>
#include <cstdint>
#include <string>

#include "command_args.hpp"
#include "command_table.hpp"
#include "dispatcher.hpp"
#include "fuzz_support.hpp"
#include "rpc_request.hpp"

namespace {

constexpr std::size_t kLongestText = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace desktop = tavrix::desktop;
  const std::string_view body = tavrix::fuzz::as_text(data, size);

  auto request = tavrix::desktop::read_rpc_request(body);
  if (!request) {
    FUZZ_CHECK(request.error().starts_with("invalid request body: "), request.error());
    return 0;
  }
  FUZZ_CHECK(request->args.is_object());
  const auto command = desktop::find_command(request->cmd);
  if (!command) {
    FUZZ_CHECK(desktop::command_not_found_text(request->cmd).size() < kLongestText);
    return 0;
  }
  const desktop::CommandSpec& spec = desktop::command_spec(*command);
  FUZZ_CHECK(spec.name == request->cmd);
  auto args = desktop::decode_arguments(spec, request->args);
  if (args) {
    FUZZ_CHECK(args->size() == spec.params.size());
    return 0;
  }
  const std::string& text = args.error();
  FUZZ_CHECK(text.size() < kLongestText, text);
  bool names_a_parameter = false;
  for (const desktop::ParamSpec& param : spec.params) {
    const std::string prefix = "invalid args `" + std::string(param.key) + "` for command `" +
                               std::string(spec.name) + "`: ";
    names_a_parameter = names_a_parameter || text.starts_with(prefix);
  }
  FUZZ_CHECK(names_a_parameter, text);
  return 0;
}
