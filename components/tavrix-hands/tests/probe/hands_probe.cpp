// Runs device actions in a process of its own, so that a test can give GLib a fresh XDG set-up
// (GLib reads those settings once per process). Reads a JSON array of requests on standard
// input and writes a JSON array of results on standard output:
//   {"op":"open_app","name":N}                      -> {"outcome":{...}} or {"error":{...}}
//   {"op":"open_browser_url","target":T,"browser":B} -> the same (browser may be null)
//   {"op":"expand","text":T}                        -> {"path":P}
//   {"op":"report"}                                 -> {"report":{...}}
//   {"op":"email_draft","to":T,"subject":S,"body":B,"attachment":A} -> an outcome (A may be null)
//   {"op":"read_recent_emails","max_count":N}       -> an outcome
//   {"op":"whatsapp_prepare","recipient":R,"message":M,"send":bool} -> an outcome
//   {"op":"setup","output_dir":P,"helper":H,"fail_launch":F}  -> {} and the actions that follow
//       write into P, ask the helper program H (or none, when null) and fail every launch of an
//       address beginning with F (none when null), the way a handler that does not start would.

#include <iostream>
#include <iterator>
#include <memory>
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

std::optional<std::string> optional_string(const tavrix::base::Json& request, const char* key) {
  if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
  return std::nullopt;
}

// The real desktop, but launches of addresses with a given beginning fail.
class FailingLaunches final : public DesktopLayer {
 public:
  explicit FailingLaunches(std::string prefix) : prefix_(std::move(prefix)) {}

  [[nodiscard]] std::vector<DesktopEntry> visible_entries() const override {
    return real_->visible_entries();
  }
  [[nodiscard]] std::optional<DesktopEntry> default_handler(
      std::string_view content_type) const override {
    return real_->default_handler(content_type);
  }
  [[nodiscard]] std::expected<void, std::string> launch(
      const DesktopEntry& entry, const std::vector<std::string>& uris) const override {
    for (const std::string& uri : uris) {
      if (uri.starts_with(prefix_)) return std::unexpected("injected launch failure");
    }
    return real_->launch(entry, uris);
  }

 private:
  std::shared_ptr<const DesktopLayer> real_ = gio_desktop_layer();
  std::string prefix_;
};

std::unique_ptr<DeviceHands> set_up(const tavrix::base::Json& request) {
  DeviceHandsOptions options;
  if (auto prefix = optional_string(request, "fail_launch")) {
    options.desktop = std::make_shared<FailingLaunches>(*prefix);
  }
  std::optional<std::filesystem::path> helper;
  if (auto path = optional_string(request, "helper")) helper = *path;
  return std::make_unique<DeviceHands>(request.at("output_dir").get<std::string>(), helper,
                                       options);
}

}  // namespace

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  auto requests = tavrix::base::parse_strict(input);
  if (!requests || !requests->is_array()) {
    std::cerr << "probe: expected a JSON array of requests\n";
    return 2;
  }
  auto hands_ptr =
      std::make_unique<DeviceHands>(std::filesystem::temp_directory_path(), std::nullopt);
  OrderedJson results = OrderedJson::array();
  for (const auto& request : *requests) {
    const DeviceHands& hands = *hands_ptr;
    const std::string op = request.value("op", "");
    if (op == "setup") {
      hands_ptr = set_up(request);
      results.push_back(OrderedJson::object());
    } else if (op == "email_draft") {
      const std::optional<std::string> attachment = optional_string(request, "attachment");
      results.push_back(to_json(hands.email_draft(
          request.at("to").get<std::string>(), request.at("subject").get<std::string>(),
          request.at("body").get<std::string>(),
          attachment ? std::optional<std::string_view>(*attachment) : std::nullopt)));
    } else if (op == "read_recent_emails") {
      results.push_back(
          to_json(hands.read_recent_emails(request.at("max_count").get<std::uint64_t>())));
    } else if (op == "whatsapp_prepare") {
      results.push_back(to_json(hands.whatsapp_prepare(
          request.at("recipient").get<std::string>(), request.at("message").get<std::string>(),
          request.at("send").get<bool>() ? WhatsAppDispatch::SendWhenAllowed
                                         : WhatsAppDispatch::StageOnly)));
    } else if (op == "open_app") {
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
