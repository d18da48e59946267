// The tool dispatcher's reading of a step's args, which a model-written plan fills. For any tool
// name, args and mode the dispatcher answers without throwing; an unknown tool touches nothing;
// a known one calls at most its own action, and every text that reaches the action is the args'
// string under its key or the tool's default; a mail count is 5 or the args' integer of 0 or
// more; a WhatsApp message is sent only by whatsapp_send, or by whatsapp_prepare whose
// confirm_send is the JSON true on a step judged Consequential or above; research sends nothing
// offline and fetches at most two pages.
//
// Input: one byte choosing the tool (or, past the table, the first line is the name), one byte
// for the mode and the risk, then the args as JSON (any other text is taken as a JSON string).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "recording_tools.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/vendor.hpp"
#include "tool_runner.hpp"

namespace {

namespace agent = tavrix::agent;
using tavrix::base::Json;

constexpr std::string_view kTools[] = {
    "respond_only",
    "memory_remember",
    "open_app",
    "open_browser_search",
    "read_emails",
    "email_draft",
    "whatsapp_prepare",
    "whatsapp_send",
    "organize_directory",
    "organize_directory_preview",
    "organize_directory_apply",
    "create_document",
    "web_search",
    "research_suppliers",
    "p2p_sync",
};

// A chat backend that is never healthy: documents fall back to their fixed sentence.
class NoModel final : public tavrix::brain::BrainProvider {
 public:
  tavrix::brain::BrainResult<tavrix::brain::ChatReply> chat(
      std::string_view, std::span<const tavrix::brain::ChatMessage>, std::uint32_t,
      float) override {
    return std::unexpected(tavrix::brain::BrainError::http("no model"));
  }
  bool health() override { return false; }
};

struct World {
  tavrix::fuzz::ScratchDir dir{"step_args"};
  std::optional<tavrix::memory::TavrixMemory> memory;
  std::shared_ptr<agent::fakes::CallLog> log = std::make_shared<agent::fakes::CallLog>();
  std::shared_ptr<agent::fakes::FakeDeviceActions> hands =
      std::make_shared<agent::fakes::FakeDeviceActions>(log);
  std::shared_ptr<agent::fakes::FakeWebResearch> web =
      std::make_shared<agent::fakes::FakeWebResearch>(log);
  std::shared_ptr<agent::fakes::FakeCompanionLink> link =
      std::make_shared<agent::fakes::FakeCompanionLink>(log);
  NoModel model;
};
World* world = nullptr;

// The text under `key` when args is an object holding a string there, else the default.
Json text_or(const Json& args, std::string_view key, std::string_view fallback) {
  if (args.is_object() && args.contains(key) && args.at(key).is_string()) return args.at(key);
  return std::string(fallback);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World();  // NOLINT(cppcoreguidelines-owning-memory): lives for the whole run
  auto opened = tavrix::memory::TavrixMemory::open(world->dir.path() / "memory.sqlite",
                                                   world->dir.path() / "memory.key");
  FUZZ_CHECK(opened.has_value());
  world->memory.emplace(std::move(*opened));
  // Any search answers with three results whose first two pages load.
  for (int i = 0; i < 3; ++i) {
    const std::string url = "https://r" + std::to_string(i) + ".example/";
    world->web->pages[url] = tavrix::web::WebPageExtract{url, "T", {}, "text", {}, ""};
  }
  world->link->status.node_running = true;
  world->link->status.discovered_peers = {{"12D3KooWPeer", "/ip4/127.0.0.1/tcp/1", "", "", true}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader in(data, size);
  const std::uint8_t pick = in.byte();
  const std::uint8_t knobs = in.byte();
  const std::string tool =
      pick < std::size(kTools) ? std::string(kTools[pick]) : std::string(in.until('\n'));
  const std::string_view text = in.rest();
  Json args = tavrix::base::parse_lenient(text).value_or(Json(std::string(text)));
  if (args.is_discarded()) args = nullptr;

  const auto mode = static_cast<tavrix::base::OperatingMode>(knobs % 3);
  agent::PlanStep step = agent::build_plan_step(0, tool, "sync this", args);
  if ((knobs & 0x10) != 0) step.risk = tavrix::guard::RiskLevel::SafeLocal;
  world->web->searches.clear();
  if (args.is_object() && args.contains("query") && args.at("query").is_string()) {
    std::vector<tavrix::web::SearchResultItem> results;
    for (int i = 0; i < 3; ++i) {
      results.push_back({"T", "https://r" + std::to_string(i) + ".example/", "s"});
    }
    world->web->searches[args.at("query").get<std::string>()] = results;
  }
  world->log->clear();

  std::optional<agent::ResearchContext> research;
  const agent::AgentTools tools{world->hands, world->web, world->link};
  // Never stopping: every step runs to an outcome.
  const std::atomic<bool> stopping{false};
  const agent::StepRun ran =
      agent::ToolRunner(*world->memory, world->model, tools, stopping).run(step, research, mode);
  FUZZ_CHECK(ran.has_value(), tool);
  const agent::StepOutcome& outcome = *ran;
  const std::vector<Json> calls = world->log->all();
  const bool known = std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);

  if (!known) {
    FUZZ_CHECK(calls.empty(), tool);
    FUZZ_CHECK(outcome.output_summary == "Unknown tool requested: " + tool);
    FUZZ_CHECK(!outcome.success && !outcome.verified);
    return 0;
  }
  if (tool == "web_search" || tool == "research_suppliers") {
    if (mode == tavrix::base::OperatingMode::Offline) FUZZ_CHECK(calls.empty());
    FUZZ_CHECK(calls.size() <= 3, tool);
    if (!calls.empty()) {
      FUZZ_CHECK(calls[0].at("query") == text_or(args, "query", ""), calls[0].dump());
      FUZZ_CHECK(calls[0].at("limit") == 5);
    }
    return 0;
  }
  if (tool == "p2p_sync") {
    FUZZ_CHECK(calls.size() <= 2);
    return 0;
  }
  FUZZ_CHECK(calls.size() <= 1, tool);
  if (calls.empty()) return 0;
  const Json& call = calls[0];
  const std::string op = call.at("op");
  if (op == "open_app") {
    FUZZ_CHECK(call.at("app") == text_or(args, "app", "Safari"));
  } else if (op == "read_recent_emails") {
    const Json given =
        args.is_object() && args.contains("max_count") ? args.at("max_count") : Json(5);
    const bool usable =
        given.is_number_unsigned() || (given.is_number_integer() && given.get<std::int64_t>() >= 0);
    FUZZ_CHECK(call.at("max_count") == (usable ? given : Json(5)), call.dump());
  } else if (op == "email_draft") {
    FUZZ_CHECK(call.at("to") == text_or(args, "to", ""));
    FUZZ_CHECK(call.at("subject") == text_or(args, "subject", "From Dovra Tavrix"));
    FUZZ_CHECK(call.at("body") == text_or(args, "body", ""));  // no research in this run
  } else if (op == "whatsapp_prepare") {
    FUZZ_CHECK(call.at("recipient") == text_or(args, "recipient", "Contact"));
    FUZZ_CHECK(call.at("message") == text_or(args, "message", ""));
    const bool asked =
        args.is_object() && args.contains("confirm_send") && args.at("confirm_send") == Json(true);
    const bool may_send =
        tool == "whatsapp_send" || (asked && step.risk >= tavrix::guard::RiskLevel::Consequential);
    FUZZ_CHECK(call.at("send") == may_send, call.dump());
  } else if (op == "organize_directory") {
    FUZZ_CHECK(call.at("folder") == text_or(args, "path", "~/Desktop"));
  } else if (op == "create_document") {
    FUZZ_CHECK(call.at("file_name") == text_or(args, "filename", "vediravadev_report.md"));
    FUZZ_CHECK(call.at("title") == text_or(args, "title", "Dovra Tavrix Report"));
  } else if (op == "open_browser_url") {
    const Json query = text_or(args, "query", "");
    const Json url = text_or(args, "url", tavrix::base::kVendorWebsiteOrigin);
    const bool has_query =
        args.is_object() && args.contains("query") && args.at("query").is_string();
    FUZZ_CHECK(call.at("target") == (has_query ? query : url), call.dump());
  }
  return 0;
}
