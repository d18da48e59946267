/*
 * Turns a request into a fixed list of tool steps by keyword rules, without running any of them.
 * The entry point makes sure the text is valid UTF-8 and wraps it in a LoweredText; plan_for then
 * tests the lower-case copy rule by rule, and the first match calls one plan builder. Builders
 * take names, queries and messages from the text as typed, so the user's capitals survive. Network
 * access changes only the Chrome and research plans.
 */
#include "tavrix/agent/keyword_planner.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "lowered_text.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

using base::Json;
using Plan = std::vector<PlanStep>;

// An empty needle would match any text here; the callers in this file pass non-empty literals.
bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

// Appends a step with the next index.
void add_step(Plan& plan, std::string tool, std::string description, Json args) {
  // The size is read before the step is appended, so indexes run 0, 1, 2 in the order of the
  // calls.
  plan.push_back(
      build_plan_step(plan.size(), std::move(tool), std::move(description), std::move(args)));
}

// Matching is case-sensitive and makes one pass; text joined by a removal is not searched again,
// so removing "ab" from "aabb" leaves "ab". The phrase must not be empty: `from` would then never
// advance and the loop would not end.
std::string remove_all(std::string_view text, std::string_view phrase) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, from)) {
    out.append(text, from, at - from);
    from = at + phrase.size();
  }
  out.append(text, from);
  return out;
}

// Rule 1: open WhatsApp, stage the message, then send it (the send step needs confirmation).
Plan whatsapp_plan(const LoweredText& text) {
  constexpr std::string_view kMessage = "message ";
  constexpr std::string_view kThat = " that ";

  // Kept only when the request has no "message " in it.
  std::string recipient = "Contact";
  if (std::size_t at = text.lower().find(kMessage); at != std::string::npos) {
    std::string_view rest = base::trim(text.original_from(at + kMessage.size()));
    // The cut below is on the text as typed, so only a lower-case " that " ends the recipient.
    rest = rest.substr(0, rest.find(kThat));
    const auto words = base::split_white_space(rest);
    // Drops the default, so a "message " with nothing after it gives an empty recipient.
    recipient.clear();
    for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
      if (i > 0) recipient += ' ';
      recipient += words[i];
    }
  }

  // Without a " that " the whole request is the message. The search below uses the lower-case
  // copy, so " THAT " also starts the message even though it does not end the recipient.
  std::string message(text.original());
  if (std::size_t at = text.lower().find(kThat); at != std::string::npos) {
    message = base::trim(text.original_from(at + kThat.size()));
  }

  Plan plan;
  add_step(plan, "open_app", "Launch WhatsApp Desktop application", Json{{"app", "WhatsApp"}});
  add_step(plan, "whatsapp_prepare", fmt::format("Stage WhatsApp draft for {}", recipient),
           Json{{"recipient", recipient}, {"message", message}, {"confirm_send", false}});
  add_step(plan, "whatsapp_send",
           fmt::format("Confirm & dispatch WhatsApp message to {}", recipient),
           Json{{"recipient", recipient}, {"message", message}, {"confirm_send", true}});
  return plan;
}

// Rule 2: read recent mail headers, then draft a reply.
Plan mail_plan() {
  Plan plan;
  add_step(plan, "read_emails", "Read recent permitted email headers from Apple Mail",
           Json{{"max_count", 5}});
  add_step(plan, "email_draft",
           "Prepare editable reply draft (requires confirmation before staging)",
           Json{{"to", ""}, {"subject", "Re: Important Update"}, {"body", ""}});
  return plan;
}

// Rule 3: preview, then apply, the tidying of one folder.
Plan organize_plan(const std::string& lower) {
  // "downloads" wins when both folders are named; requests that say just "files" or "folder" fall
  // back to the desktop. Both steps get the same path, so the moves apply to the folder that was
  // previewed.
  const std::string path = contains(lower, "downloads") ? "~/Downloads" : "~/Desktop";
  Plan plan;
  add_step(plan, "organize_directory_preview",
           fmt::format("Scan & preview categorization plan for {}", path), Json{{"path", path}});
  add_step(plan, "organize_directory_apply",
           fmt::format("Apply reversible organization moves inside {}", path),
           Json{{"path", path}});
  return plan;
}

// Rule 4: a browser search, with live research and a comparison document when online.
Plan chrome_plan(std::string_view original, NetworkAccess network) {
  // These phrases are removed from the text as typed, so just these spellings go: "Open Chrome,
  // search for steel pipes" becomes "steel pipes", while "OPEN CHROME, search for steel pipes"
  // stays whole.
  std::string query = remove_all(original, "Open Chrome, search for");
  query = remove_all(query, "open chrome and search for");
  query = remove_all(query, "Open Chrome and search");
  query = std::string(base::trim(query));
  // Reached when the request was nothing but a removed phrase and white space.
  if (query.empty()) query = "best industrial suppliers price comparison";

  Plan plan;
  add_step(plan, "open_browser_search",
           fmt::format("Open Google Chrome and navigate search for '{}'", query),
           Json{{"browser", "Google Chrome"}, {"query", query}});
  // The document's content is left empty because the plan is built before any research has run.
  if (network == NetworkAccess::Allowed) {
    add_step(plan, "research_suppliers", "Fetch live web results and extract comparable pricing",
             Json{{"query", query}});
    add_step(plan, "create_document", "Save extracted research comparison to Markdown document",
             Json{{"filename", "supplier_comparison_report.md"},
                  {"title", fmt::format("Supplier & Price Comparison: {}", query)},
                  {"content", ""}});
  }
  return plan;
}

// Rule 5: a report document, researched online first when the network is allowed.
Plan research_plan(std::string_view original, NetworkAccess network) {
  // The query is the whole trimmed request, command words included. The document step has index 1
  // after a web search and index 0 without one.
  const std::string query(base::trim(original));
  Plan plan;
  if (network == NetworkAccess::Allowed) {
    add_step(plan, "web_search", fmt::format("Research online sources for '{}'", query),
             Json{{"query", query}});
  }
  add_step(plan, "create_document", "Compile structured research report on disk",
           Json{{"filename", "research_report.md"},
                {"title", fmt::format("Research Report: {}", query)},
                {"content", ""}});
  return plan;
}

// Rule 6: write a brief, then draft a mail carrying it.
Plan brief_by_mail_plan(std::string_view original) {
  Plan plan;
  add_step(plan, "create_document", "Create local Markdown document",
           Json{{"filename", "vediravadev_brief.md"},
                {"title", "Dovra Tavrix Generated Brief"},
                {"content", fmt::format("Generated from directive: {}", original)}});
  add_step(plan, "email_draft", "Open email draft with generated brief (confirmation required)",
           Json{{"to", ""},
                {"subject", "Dovra Tavrix Document"},
                {"body", fmt::format("Please find the brief regarding: {}", original)}});
  return plan;
}

// Rule 7.
Plan document_plan(std::string_view original) {
  Plan plan;
  add_step(plan, "create_document", "Create local Markdown document",
           Json{{"filename", "vediravadev_document.md"},
                {"title", std::string(original)},
                {"content", ""}});
  return plan;
}

// Rule 8.
Plan memory_plan(std::string_view original) {
  // The full request, including the word "remember", is stored as both tags and content.
  Plan plan;
  add_step(plan, "memory_remember", "Store private encrypted memory note",
           Json{{"category", "preference"},
                {"tags", std::string(original)},
                {"content", std::string(original)}});
  return plan;
}

// Rule 9: the app name is everything after "open ".
Plan open_app_plan(const LoweredText& text) {
  // Relies on plan_for having checked that the lower-case text starts with "open ". "Open Safari"
  // gives "Safari"; "open " alone gives an empty name.
  const std::string app(base::trim(text.original_from(std::string_view("open ").size())));
  Plan plan;
  add_step(plan, "open_app", fmt::format("Open {}", app), Json{{"app", app}});
  return plan;
}

// The order of the tests is part of the behaviour, because one request can satisfy several.
// Keywords match inside words too: "research" contains "search", so a request naming Chrome,
// research and a report gets the Chrome plan.
std::optional<Plan> plan_for(const LoweredText& text, NetworkAccess network) {
  const std::string& lower = text.lower();
  const std::string_view original = text.original();

  if (contains(lower, "whatsapp")) return whatsapp_plan(text);
  if (contains_any(lower, {"read", "check"}) && contains(lower, "email")) return mail_plan();
  if (contains(lower, "organize") &&
      contains_any(lower, {"desktop", "files", "folder", "downloads"})) {
    return organize_plan(lower);
  }
  if (contains(lower, "chrome") && contains_any(lower, {"search", "supplier", "open"})) {
    return chrome_plan(original, network);
  }
  if (contains(lower, "research") && contains(lower, "report")) {
    return research_plan(original, network);
  }
  // Must come before the plain document rule: "write a document and email it" satisfies both, and
  // the later rule would leave out the mail draft.
  if (contains(lower, "document") && contains(lower, "email")) {
    return brief_by_mail_plan(original);
  }
  if (contains_any(lower, {"create a document", "write a document"})) {
    return document_plan(original);
  }
  if (lower.starts_with("remember ") || contains(lower, "remember that")) {
    return memory_plan(original);
  }
  // Requests with " and " are left out because the app name runs to the end of the text: "open
  // notes and write a list" would give the app "notes and write a list".
  if (lower.starts_with("open ") && !contains(lower, " and ")) return open_app_plan(text);
  // No value means that no rule matched; a matched rule yields at least one step.
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PlanStep>> deterministic_intent_plan(std::string_view text,
                                                               NetworkAccess network) {
  // LoweredText requires valid UTF-8 for its offset mapping, so other input is repaired first. It
  // keeps a view of its source, so `repaired` must live until plan_for returns.
  if (base::is_valid_utf8(text)) return plan_for(LoweredText(text), network);
  const std::string repaired = base::sanitize_utf8(text);
  return plan_for(LoweredText(repaired), network);
}

}  // namespace tavrix::agent
