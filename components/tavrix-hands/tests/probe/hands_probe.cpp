// Runs device actions in a process of its own, so that a test can give GLib a fresh XDG set-up
// (GLib reads those settings once per process). Reads a JSON array of requests on standard
// input and writes a JSON array of results on standard output:
//   {"op":"open_app","name":N}                      -> {"outcome":{...}} or {"error":{...}}
//   {"op":"open_browser_url","target":T,"browser":B} -> the same (browser may be null)
//   {"op":"expand","text":T}                        -> {"path":P}
//   {"op":"report"}                                 -> {"report":{...}}

#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "tavrix/base/json.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/hands/user_paths.hpp"

namespace {

using tavrix::base::OrderedJson;
using namespace tavrix::hands;

OrderedJson to_json(const HandsResult<HandsOutcome>& result) {
  OrderedJson out = OrderedJson::object();
  if (!result) {
    const char* kinds[] = {"Io", "OsAutomation", "UnsupportedPlatform", "InvalidPath"};
    out["error"] = {{"kind", kinds[static_cast<int>(result.error().kind())]},
                    {"message", result.error().message()}};
    return out;
  }
  OrderedJson outcome = OrderedJson::object();
  outcome["action"] = result->action;
  outcome["summary"] = result->summary;
  outcome["artifacts"] = result->artifacts;
  outcome["limitation"] = tavrix::base::json_optional(result->limitation);
  outcome["data"] = tavrix::base::to_ordered(result->data);
  outcome["success"] = result->success;
  outcome["verified"] = result->verified;
  out["outcome"] = std::move(outcome);
  return out;
}

}  // namespace

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  auto requests = tavrix::base::parse_strict(input);
  if (!requests || !requests->is_array()) {
    std::cerr << "probe: expected a JSON array of requests\n";
    return 2;
  }
  const DeviceHands hands(std::filesystem::temp_directory_path(), std::nullopt);
  OrderedJson results = OrderedJson::array();
  for (const auto& request : *requests) {
    const std::string op = request.value("op", "");
    if (op == "open_app") {
      results.push_back(to_json(hands.open_app(request.at("name").get<std::string>())));
    } else if (op == "open_browser_url") {
      std::optional<std::string> browser;
      if (request.contains("browser") && request["browser"].is_string()) {
        browser = request["browser"].get<std::string>();
      }
      results.push_back(
          to_json(hands.open_browser_url(request.at("target").get<std::string>(), browser)));
    } else if (op == "expand") {
      results.push_back({{"path", expand_user_path(request.at("text").get<std::string>())}});
    } else if (op == "report") {
      results.push_back({{"report", os_capabilities_to_json(hands.inspect_os_capabilities())}});
    } else {
      std::cerr << "probe: unknown op " << op << "\n";
      return 2;
    }
  }
  std::cout << tavrix::base::dump_compact(results);
  return 0;
}
