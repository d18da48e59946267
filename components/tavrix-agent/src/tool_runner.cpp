/*
 * Maps a step's tool name to one private method, which fills in defaults for absent args, calls
 * the memory store, the model or one of the tool ports, and folds the answer or its error text
 * into a StepOutcome. Steps share the research context: web_research writes it, and email_draft
 * and create_document read it when their own text is blank, so a research step has to run before
 * the steps that build on it. Only create_document can end without an outcome, when the stop flag
 * is set and no text was obtained.
 */
#include "tool_runner.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "research_text.hpp"
#include "tavrix/agent/tool_dispatcher.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/base/vendor.hpp"
#include "tavrix/memory/memory_error.hpp"
#include "tavrix/memory/secret_filter.hpp"
#include "tavrix/web/web_error.hpp"
#include "tool_args.hpp"

namespace tavrix::agent {
namespace {

// An outcome built here: success and verified alike, no artifacts, no limitation.
StepOutcome plain_outcome(std::string summary, bool success) {
  StepOutcome outcome;
  outcome.output_summary = std::move(summary);
  outcome.success = success;
  outcome.verified = success;
  return outcome;
}

StepOutcome failed(std::string summary) {
  return plain_outcome(std::move(summary), false);
}

// A device action's outcome as the step's, or its error text as a failed step.
StepOutcome from_action(PortResult<hands::HandsOutcome> result) {
  if (!result) return failed(std::move(result.error()));
  return StepOutcome::from_hands(std::move(*result));
}

// Whitespace alone counts as blank, so a body of two spaces takes the same fallback as a missing
// one.
bool is_blank(std::string_view text) {
  return base::trim(text).empty();
}

constexpr std::string_view kDefaultDocumentName = "vediravadev_report.md";
constexpr std::string_view kDefaultDocumentTitle = "Dovra Tavrix Report";
constexpr std::string_view kDefaultDesktopFolder = "~/Desktop";
constexpr std::string_view kDefaultRecipient = "Contact";
constexpr std::uint64_t kDefaultMailCount = 5;
constexpr std::string_view kSyncNoteKind = "sync_note";

}  // namespace

// Kept outside the unnamed namespace, so other sources can link to it; here p2p_sync returns it
// when the node runs but its peer list is empty.
StepOutcome no_peer_outcome() {
  return failed("No mDNS peer discovered on local network yet.");
}

StepRun ToolRunner::run(const PlanStep& step, std::optional<ResearchContext>& research,
                        base::OperatingMode mode) const {
  const std::string& tool = step.tool;
  if (tool == "respond_only") return respond_only(step);
  if (tool == "memory_remember") return memory_remember(step);
  if (tool == "open_app") return open_app(step);
  if (tool == "open_browser_search") return open_browser_search(step);
  if (tool == "read_emails") return read_emails(step);
  if (tool == "email_draft") return email_draft(step, research);
  if (tool == "whatsapp_prepare") return whatsapp_prepare(step);
  if (tool == "whatsapp_send") return whatsapp_send(step);
  // The bare name means a preview, so moving files takes the explicit organize_directory_apply.
  if (tool == "organize_directory" || tool == "organize_directory_preview") {
    return organize_preview(step);
  }
  if (tool == "organize_directory_apply") return organize_apply(step);
  if (tool == "create_document") return create_document(step, research);
  if (tool == "web_search" || tool == "research_suppliers") {
    return web_research(step, research, mode);
  }
  if (tool == "p2p_sync") return p2p_sync(step, mode);
  // A name that matches nothing, including one that differs only in case, ends as a failed step
  // and not as an exception, so the caller handles it like any other failure.
  return plain_outcome(fmt::format("Unknown tool requested: {}", tool), false);
}

StepOutcome ToolRunner::respond_only(const PlanStep& step) const {
  return plain_outcome(text_arg_or(step.args, "reply", "Done."), true);
}

StepOutcome ToolRunner::memory_remember(const PlanStep& step) const {
  const std::string category = text_arg_or(step.args, "category", "note");
  const std::string tags = text_arg_or(step.args, "tags", "");
  const std::string content = text_arg_or(step.args, "content", "");
  // Plans carry what the user typed; a password or card number is not kept, and the tags would
  // reach the full-text index in the clear.
  if (memory::contains_sensitive_secret(content) || memory::contains_sensitive_secret(tags)) {
    return failed(memory::MemoryError::sensitive_blocked().message());
  }
  // The secret check comes first, so a refused note never reaches the store. An absent category is
  // filed as "note", and absent tags or content go in as empty strings.
  auto stored = memory_.store_memory(category, tags, kRememberedNoteImportance, content);
  if (!stored) return failed(stored.error().message());
  return plain_outcome(fmt::format("Encrypted and stored in TAVRIX MEMORY ({})", stored->id), true);
}

StepOutcome ToolRunner::open_app(const PlanStep& step) const {
  return from_action(tools_.hands->open_app(text_arg_or(step.args, "app", "Safari")));
}

StepOutcome ToolRunner::open_browser_search(const PlanStep& step) const {
  // A query wins over a url: with both given the url is ignored, and with neither the vendor's
  // site is opened. An empty query still counts as present, so it does not fall through to the
  // url.
  std::string target = text_arg(step.args, "query")
                           .or_else([&] { return text_arg(step.args, "url"); })
                           .value_or(std::string(base::kVendorWebsiteOrigin));
  const std::optional<std::string> browser = text_arg(step.args, "browser");
  // The view borrows from the local browser string, which has to outlive this call; building it
  // from a temporary would leave it dangling.
  return from_action(tools_.hands->open_browser_url(
      target, browser ? std::optional<std::string_view>(*browser) : std::nullopt));
}

StepOutcome ToolRunner::read_emails(const PlanStep& step) const {
  // A max_count of -1 or "10" reads as absent and becomes 5, while 0 is a valid count and is
  // passed on as 0.
  return from_action(tools_.hands->read_recent_emails(
      count_arg(step.args, "max_count").value_or(kDefaultMailCount)));
}

StepOutcome ToolRunner::email_draft(const PlanStep& step,
                                    const std::optional<ResearchContext>& research) const {
  const std::string to = text_arg_or(step.args, "to", "");
  const std::string subject = text_arg_or(step.args, "subject", "From Dovra Tavrix");
  std::string body = text_arg_or(step.args, "body", "");
  // Research fills in a blank body only, so text given by the plan is never replaced. With
  // neither, the draft goes out to the port with its blank body.
  if (is_blank(body) && research) body = research_email_body(*research);
  const std::optional<std::string> attachment = text_arg(step.args, "attachment_path");
  return from_action(tools_.hands->email_draft(
      to, subject, body, attachment ? std::optional<std::string_view>(*attachment) : std::nullopt));
}

StepOutcome ToolRunner::whatsapp_prepare(const PlanStep& step) const {
  // A send is asked for only by a step that was judged as one: a step planned below
  // Consequential risk never passed the approval a message send needs, so it only stages.
  const bool send =
      flag_arg(step.args, "confirm_send") && step.risk >= guard::RiskLevel::Consequential;
  // Both conditions must hold: confirm_send on a step below Consequential stages the message, and
  // so does a Consequential step without the flag.
  return from_action(tools_.hands->whatsapp_prepare(
      text_arg_or(step.args, "recipient", kDefaultRecipient), text_arg_or(step.args, "message", ""),
      send ? hands::WhatsAppDispatch::SendWhenAllowed : hands::WhatsAppDispatch::StageOnly));
}

// The tool name is itself the request to send, so no confirm_send flag is read; the recipient and
// message defaults match those of whatsapp_prepare and should change together.
StepOutcome ToolRunner::whatsapp_send(const PlanStep& step) const {
  return from_action(tools_.hands->whatsapp_prepare(
      text_arg_or(step.args, "recipient", kDefaultRecipient), text_arg_or(step.args, "message", ""),
      hands::WhatsAppDispatch::SendWhenAllowed));
}

StepOutcome ToolRunner::organize_preview(const PlanStep& step) const {
  auto report = tools_.hands->organize_directory(
      text_arg_or(step.args, "path", kDefaultDesktopFolder), hands::OrganizeMode::Preview);
  // Only a port error fails the step. A folder in which nothing needs moving is still a success,
  // reported with 0 moves.
  if (!report) return failed(std::move(report.error()));
  return plain_outcome(fmt::format("Scanned '{}': {} files analyzed, {} move(s) staged safely.",
                                   report->directory, report->files_scanned, report->moves.size()),
                       true);
}

StepOutcome ToolRunner::organize_apply(const PlanStep& step) const {
  auto report = tools_.hands->organize_directory(
      text_arg_or(step.args, "path", kDefaultDesktopFolder), hands::OrganizeMode::Apply);
  if (!report) return failed(std::move(report.error()));
  StepOutcome outcome = plain_outcome(
      fmt::format("Organized {} file(s) inside '{}' cleanly with reversible undo manifest.",
                  report->moves.size(), report->directory),
      true);
  // An undo manifest named by the report becomes the outcome's only artifact, which is how later
  // code can find it without parsing the summary.
  if (report->undo_manifest) outcome.artifacts.push_back(std::move(*report->undo_manifest));
  return outcome;
}

StepRun ToolRunner::create_document(const PlanStep& step,
                                    const std::optional<ResearchContext>& research) const {
  const std::string file_name = text_arg_or(step.args, "filename", kDefaultDocumentName);
  const std::string title = text_arg_or(step.args, "title", kDefaultDocumentTitle);
  std::string content = text_arg_or(step.args, "content", "");
  if (is_blank(content)) {
    std::optional<std::string> written = document_fallback_content(title, research);
    // Passes the stop on before the device action is asked for, so no document is created from
    // text that was cut short.
    if (!written) return std::nullopt;
    content = std::move(*written);
  }
  return from_action(tools_.hands->create_document(file_name, title, content));
}

// Tries its sources in order: research gathered earlier in the run, then the model, then a fixed
// sentence. Research ends the search at once, so the model is not asked even if it is available.
std::optional<std::string> ToolRunner::document_fallback_content(
    std::string_view title, const std::optional<ResearchContext>& research) const {
  if (research) return research_report_markdown(*research);
  std::string content;
  // An unhealthy engine, a failed chat and a blank reply all leave content blank and meet at the
  // check below, so none of them needs handling of its own.
  if (brain_.health()) {
    const std::array messages = {brain::ChatMessage{
        "user", fmt::format("Write a detailed, well-structured Markdown report on '{}'.", title)}};
    auto reply = brain_.chat("You write concise technical reports.", messages, kDocumentMaxTokens,
                             kDocumentTemperature);
    if (reply) content = std::move(reply->text);
  }
  // The stop flag is read after the chat and only for blank text: a stop that arrives during the
  // call is noticed, while an answer that came through in full is still used.
  if (is_blank(content)) {
    // The stop closes the engine under a waiting call: the sentence would stand in for a
    // document the model never got to write.
    if (stopping_.load()) return std::nullopt;
    content = fmt::format("Document '{}' created by DOVRA TAVRIX local core on {}.", title,
                          base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero));
  }
  return content;
}

StepOutcome ToolRunner::web_research(const PlanStep& step, std::optional<ResearchContext>& research,
                                     base::OperatingMode mode) const {
  // Checked before the search, so an offline run makes no web call and leaves the research context
  // as it was.
  if (mode == base::OperatingMode::Offline) {
    return failed(web::WebError::offline_blocked().message());
  }
  // Past the offline check the network is open to research.
  const web::NetworkAccess access = web::NetworkAccess::Allowed;
  std::string query = text_arg_or(step.args, "query", "");
  auto results = tools_.web->search_duckduckgo(query, kMaxSearchResults, access);
  // Returns before the context is assigned, so a failed search keeps the research of an earlier
  // step.
  if (!results) return failed(std::move(results.error()));

  std::vector<web::WebPageExtract> extracts;
  // The cap counts attempts, not successes: a page that fails to load is skipped and no later
  // result takes its place. The extracts can therefore be fewer than the results, and their
  // indexes need not match.
  for (std::size_t i = 0; i < results->size() && i < kMaxFetchedPages; ++i) {
    auto page = tools_.web->fetch_page((*results)[i].url, access);
    if (page) extracts.push_back(std::move(*page));
  }
  // Replaces any earlier context even when the search found nothing. The query has been moved from
  // by now, which is why the message below reads it back from the context.
  research = ResearchContext{std::move(query), std::move(*results), std::move(extracts)};
  if (research->results.empty()) {
    return failed(fmt::format("DuckDuckGo search returned 0 parseable HTML results for '{}'.",
                              research->query));
  }
  return plain_outcome(research_summary(*research), true);
}

StepOutcome ToolRunner::p2p_sync(const PlanStep& step, base::OperatingMode mode) const {
  const connect::ConnectStatus status = tools_.link->describe_peers();
  // Both are required: a running node in another mode fails just as P2P mode with a stopped node
  // does. This comes before the peer check, so the user hears about the setup first.
  if (mode != base::OperatingMode::P2P || !status.node_running) {
    return failed(
        "Switch Operating Mode to P2P and start TAVRIX CONNECT node before syncing peers.");
  }
  if (status.discovered_peers.empty()) return no_peer_outcome();
  // The first discovered peer gets the note; front() relies on the empty check above. The
  // reference points into the local status, so it stays valid through the send and the summary.
  const std::string& peer_id = status.discovered_peers.front().peer_id;
  // The step's description is what gets sent: "a step" becomes {"note":"a step"}.
  const std::string payload = base::dump_compact(base::Json{{"note", step.description}});
  auto envelope = tools_.link->send_direct_payload(peer_id, kSyncNoteKind, payload);
  if (!envelope) return failed(std::move(envelope.error()));
  return plain_outcome(
      fmt::format("Encrypted P2P envelope '{}' queued to peer {}", envelope->id, peer_id), true);
}

}  // namespace tavrix::agent
