#pragma once

// The narrow views the tool dispatcher has of the device actions, web research and the
// companion link. The agent holds one of each; the application passes adapters over the real
// engines (tool_adapters.hpp) and tests pass recording fakes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/connect/connect_status.hpp"
#include "tavrix/connect/sync_codec.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/hands/hands_outcome.hpp"
#include "tavrix/hands/organize_report.hpp"
#include "tavrix/web/web_records.hpp"
#include "tavrix/web/web_research_engine.hpp"

namespace tavrix::agent {

// The result of one call through a port. The error is the display text of the engine's own
// error ("Invalid path or argument: ...", "HTTP error: ...", "Peer error: ..."), which a step
// shows as its summary unchanged.
template <typename T>
using PortResult = std::expected<T, std::string>;

// The device actions the dispatcher calls. Every call blocks its caller until the action ends;
// implementations must allow calls from several threads at once.
class DeviceActions {
 public:
  virtual ~DeviceActions() = default;

  virtual PortResult<hands::HandsOutcome> open_app(std::string_view app) const = 0;
  // `target` is an address or a text to search for; `browser` the application to open it in.
  virtual PortResult<hands::HandsOutcome> open_browser_url(
      std::string_view target, std::optional<std::string_view> browser) const = 0;
  virtual PortResult<hands::HandsOutcome> read_recent_emails(std::uint64_t max_count) const = 0;
  virtual PortResult<hands::HandsOutcome> email_draft(
      std::string_view to, std::string_view subject, std::string_view body,
      std::optional<std::string_view> attachment) const = 0;
  virtual PortResult<hands::HandsOutcome> whatsapp_prepare(
      std::string_view recipient, std::string_view message,
      hands::WhatsAppDispatch dispatch) const = 0;
  virtual PortResult<hands::OrganizeReport> organize_directory(std::string_view folder,
                                                               hands::OrganizeMode mode) const = 0;
  // Writes the document into the configured output folder.
  virtual PortResult<hands::HandsOutcome> create_document(std::string_view file_name,
                                                          std::string_view title,
                                                          std::string_view content) const = 0;
};

// The two web requests of research. Both block on the network; any thread.
class WebResearch {
 public:
  virtual ~WebResearch() = default;

  // At most `limit` results of the search page for `query`.
  virtual PortResult<std::vector<web::SearchResultItem>> search_duckduckgo(
      std::string_view query, std::size_t limit, web::NetworkAccess access) const = 0;
  // The content of the page at `url`.
  virtual PortResult<web::WebPageExtract> fetch_page(std::string_view url,
                                                     web::NetworkAccess access) const = 0;
};

// The companion link: its status and sending one payload to a peer. Any thread.
class CompanionLink {
 public:
  virtual ~CompanionLink() = default;

  // The node's status now. Never fails.
  virtual connect::ConnectStatus describe_peers() const = 0;
  // Queues `payload_json` of `kind` for the peer (its base58 id) and returns the queued envelope.
  virtual PortResult<connect::P2PMessageEnvelope> send_direct_payload(
      std::string_view peer_id, std::string_view kind, std::string_view payload_json) const = 0;
};

// The three ports an agent holds. Shared: the agent keeps them for its whole life.
struct AgentTools {
  std::shared_ptr<const DeviceActions> hands;
  std::shared_ptr<const WebResearch> web;
  std::shared_ptr<const CompanionLink> link;
};

}  // namespace tavrix::agent
