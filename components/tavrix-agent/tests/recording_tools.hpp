/*
 * Lets agent code run without a device, a network or a peer, and lets a test check afterwards what
 * was asked of them. The port methods are const, so the fakes write through a shared pointer to a
 * CallLog, and handing one log to all three gives a single order across the ports. Each call is
 * logged first and then answered from the scripted members. Only the log has a lock; the scripted
 * members and the hook have none, so set them before calls can arrive from other threads.
 */
#pragma once

// Recording fakes of the agent's three ports. Every call is appended to one shared log as a JSON
// object {"op": name, ...arguments}; results are scripted per operation before the run. Calls
// may come from several threads.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavrix/agent/tool_ports.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::agent::fakes {

// The lock is held just for one append, copy, count or clear, so two reads in a row may see
// different contents while calls are still arriving.
class CallLog {
 public:
  void add(base::Json call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // adding.
  [[nodiscard]] std::vector<base::Json> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(std::string_view op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // An entry without "op" makes at() throw, so whatever is added must carry that key, as the
    // fakes' entries do. The comparison binds tighter than the conditional, so each match adds
    // one.
    for (const base::Json& call : calls_) n += call.at("op") == op ? 1 : 0;
    return n;
  }
  // Lets a test that runs several rounds count each of them from zero.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // It is mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;  // guards calls_
  std::vector<base::Json> calls_;
};

// An absent argument is logged as null, which keeps it apart from an empty string that was really
// passed.
inline base::Json optional_text(const std::optional<std::string_view>& text) {
  return text ? base::Json(std::string(*text)) : base::Json(nullptr);
}

// A successful device outcome named after the operation.
inline hands::HandsOutcome done(std::string_view op) {
  hands::HandsOutcome outcome;
  outcome.action = std::string(op);
  // For "open_app" this gives "open_app done", the text that ends up in a reply made from the
  // steps, so tests comparing whole replies depend on this wording.
  outcome.summary = std::string(op) + " done";
  outcome.success = true;
  outcome.verified = true;
  return outcome;
}

// Apart from organize_directory, each operation goes through answer: log the call, run the hook,
// then look up the scripted result. A scripted failure is therefore still logged and still runs
// the hook.
class FakeDeviceActions final : public DeviceActions {
 public:
  explicit FakeDeviceActions(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Scripted results by operation name; an operation without one succeeds with done(op).
  std::map<std::string, PortResult<hands::HandsOutcome>> outcomes;
  // It is kept apart from the map because this operation returns a report and not a HandsOutcome;
  // an "organize_directory" entry in outcomes would have no effect.
  PortResult<hands::OrganizeReport> organize_result = hands::OrganizeReport{};
  // Runs inside every call, after it is logged (tests use it to hold a call open).
  std::function<void()> during_call;

  PortResult<hands::HandsOutcome> open_app(std::string_view app) const override {
    return answer("open_app", {{"app", app}});
  }
  PortResult<hands::HandsOutcome> open_browser_url(
      std::string_view target, std::optional<std::string_view> browser) const override {
    return answer("open_browser_url", {{"target", target}, {"browser", optional_text(browser)}});
  }
  PortResult<hands::HandsOutcome> read_recent_emails(std::uint64_t max_count) const override {
    return answer("read_recent_emails", {{"max_count", max_count}});
  }
  PortResult<hands::HandsOutcome> email_draft(
      std::string_view to, std::string_view subject, std::string_view body,
      std::optional<std::string_view> attachment) const override {
    return answer("email_draft", {{"to", to},
                                  {"subject", subject},
                                  {"body", body},
                                  {"attachment", optional_text(attachment)}});
  }
  PortResult<hands::HandsOutcome> whatsapp_prepare(
      std::string_view recipient, std::string_view message,
      hands::WhatsAppDispatch dispatch) const override {
    // The dispatch value is logged as a boolean that is true only for SendWhenAllowed, so a test
    // can tell a send from mere preparation.
    return answer("whatsapp_prepare",
                  {{"recipient", recipient},
                   {"message", message},
                   {"send", dispatch == hands::WhatsAppDispatch::SendWhenAllowed}});
  }
  PortResult<hands::OrganizeReport> organize_directory(std::string_view folder,
                                                       hands::OrganizeMode mode) const override {
    // This calls record directly since answer returns the other result type; the logging and the
    // hook stay the same.
    record(
        "organize_directory",
        {{"folder", folder}, {"mode", mode == hands::OrganizeMode::Apply ? "apply" : "preview"}});
    return organize_result;
  }
  PortResult<hands::HandsOutcome> create_document(std::string_view file_name,
                                                  std::string_view title,
                                                  std::string_view content) const override {
    return answer("create_document",
                  {{"file_name", file_name}, {"title", title}, {"content", content}});
  }

 private:
  // The args are taken by value so that "op" can be added to them, and they must be a JSON object
  // for that to work.
  void record(std::string_view op, base::Json args) const {
    args["op"] = op;
    log_->add(std::move(args));
    // The log's lock is already released here, so the hook may block or read the log without
    // stopping other callers. The check is needed because calling an empty std::function throws.
    if (during_call) during_call();
  }
  PortResult<hands::HandsOutcome> answer(std::string_view op, base::Json args) const {
    record(op, std::move(args));
    auto it = outcomes.find(std::string(op));
    // The default is wrapped explicitly because both branches of the conditional need one type. A
    // scripted result is copied out, so it answers any number of calls.
    return it == outcomes.end() ? PortResult<hands::HandsOutcome>(done(op)) : it->second;
  }

  std::shared_ptr<CallLog> log_;
};

class FakeWebResearch final : public WebResearch {
 public:
  explicit FakeWebResearch(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // The search's answer for a query (looked up exactly); any other query fails.
  std::map<std::string, PortResult<std::vector<web::SearchResultItem>>> searches;
  // The page for an address; any other address fails with "HTTP error: not found".
  std::map<std::string, web::WebPageExtract> pages;

  PortResult<std::vector<web::SearchResultItem>> search_duckduckgo(
      std::string_view query, std::size_t limit, web::NetworkAccess access) const override {
    // The limit and the access value are only recorded. The fake neither shortens the list nor
    // refuses a call without access, so a test about either has to look at the log.
    log_->add({{"op", "search_duckduckgo"},
               {"query", query},
               {"limit", limit},
               {"allowed", access == web::NetworkAccess::Allowed}});
    auto it = searches.find(std::string(query));
    if (it == searches.end()) return std::unexpected("HTTP error: no answer for this query");
    return it->second;
  }
  // As in the search, the address is logged before the lookup, so a fetch that fails still shows
  // up in the log.
  PortResult<web::WebPageExtract> fetch_page(std::string_view url,
                                             web::NetworkAccess access) const override {
    log_->add(
        {{"op", "fetch_page"}, {"url", url}, {"allowed", access == web::NetworkAccess::Allowed}});
    auto it = pages.find(std::string(url));
    if (it == pages.end()) return std::unexpected("HTTP error: not found");
    return it->second;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeCompanionLink final : public CompanionLink {
 public:
  explicit FakeCompanionLink(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Returned as it stands by describe_peers, so a test sets up the peers by filling in this value.
  connect::ConnectStatus status;
  PortResult<std::string> send_result = std::string("env-1");  // the envelope id, or the error

  connect::ConnectStatus describe_peers() const override {
    log_->add({{"op", "describe_peers"}});
    return status;
  }
  PortResult<connect::P2PMessageEnvelope> send_direct_payload(
      std::string_view peer_id, std::string_view kind,
      std::string_view payload_json) const override {
    log_->add({{"op", "send_direct_payload"},
               {"peer_id", peer_id},
               {"kind", kind},
               {"payload_json", payload_json}});
    // One scripted value drives both results: an error is passed on as it is, and a string becomes
    // the id of an envelope that echoes the arguments. Other envelope fields keep their defaults.
    if (!send_result) return std::unexpected(send_result.error());
    connect::P2PMessageEnvelope envelope;
    envelope.id = *send_result;
    envelope.to_peer = std::string(peer_id);
    envelope.kind = std::string(kind);
    envelope.payload_json = std::string(payload_json);
    return envelope;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace tavrix::agent::fakes
