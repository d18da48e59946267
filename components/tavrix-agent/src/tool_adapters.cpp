/*
 * Puts the device, web and companion engines behind the interfaces the agent's tools work with.
 * Each adapter forwards a call with its arguments unchanged; where the engine can fail, its error
 * is reduced to display text. An adapter shares ownership of its engine, so the engine lives at
 * least as long as the adapter. agent_tools_over bundles the three for the agent's constructor.
 */
#include "tavrix/agent/tool_adapters.hpp"

#include <string>
#include <utility>

namespace tavrix::agent {
namespace {

// An engine result with its error replaced by the error's display text.
template <typename T, typename E>
PortResult<T> displayed(std::expected<T, E> result) {
  // The error's kind is lost here, so code behind the interface can show the failure but cannot
  // branch on its cause.
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

// Holds nothing but the engine pointer, which is used without a check and so must not be null.
// Because it points to const, just the engine's const methods can be called.
class DeviceHandsActions final : public DeviceActions {
 public:
  explicit DeviceHandsActions(std::shared_ptr<const hands::DeviceHands> hands)
      : hands_(std::move(hands)) {}

  PortResult<hands::HandsOutcome> open_app(std::string_view app) const override {
    return displayed(hands_->open_app(app));
  }
  // An absent browser is passed on as nullopt; no default is filled in here.
  PortResult<hands::HandsOutcome> open_browser_url(
      std::string_view target, std::optional<std::string_view> browser) const override {
    return displayed(hands_->open_browser_url(target, browser));
  }
  PortResult<hands::HandsOutcome> read_recent_emails(std::uint64_t max_count) const override {
    return displayed(hands_->read_recent_emails(max_count));
  }
  PortResult<hands::HandsOutcome> email_draft(
      std::string_view to, std::string_view subject, std::string_view body,
      std::optional<std::string_view> attachment) const override {
    return displayed(hands_->email_draft(to, subject, body, attachment));
  }
  // The dispatch mode is the caller's choice and goes through untouched, as the mode of
  // organize_directory does.
  PortResult<hands::HandsOutcome> whatsapp_prepare(
      std::string_view recipient, std::string_view message,
      hands::WhatsAppDispatch dispatch) const override {
    return displayed(hands_->whatsapp_prepare(recipient, message, dispatch));
  }
  PortResult<hands::OrganizeReport> organize_directory(std::string_view folder,
                                                       hands::OrganizeMode mode) const override {
    return displayed(hands_->organize_directory(folder, mode));
  }
  PortResult<hands::HandsOutcome> create_document(std::string_view file_name,
                                                  std::string_view title,
                                                  std::string_view content) const override {
    return displayed(hands_->create_document(file_name, title, content));
  }

 private:
  std::shared_ptr<const hands::DeviceHands> hands_;
};

// Network access is an argument of each call and is not kept in the adapter, so one call's
// permission does not carry over to the next.
class WebEngineResearch final : public WebResearch {
 public:
  explicit WebEngineResearch(std::shared_ptr<const web::WebResearchEngine> web)
      : web_(std::move(web)) {}

  PortResult<std::vector<web::SearchResultItem>> search_duckduckgo(
      std::string_view query, std::size_t limit, web::NetworkAccess access) const override {
    return displayed(web_->search_duckduckgo(query, limit, access));
  }
  PortResult<web::WebPageExtract> fetch_page(std::string_view url,
                                             web::NetworkAccess access) const override {
    return displayed(web_->fetch_page(url, access));
  }

 private:
  std::shared_ptr<const web::WebResearchEngine> web_;
};

class ConnectNodeLink final : public CompanionLink {
 public:
  explicit ConnectNodeLink(std::shared_ptr<const connect::TavrixConnectNode> node)
      : node_(std::move(node)) {}

  // Returned directly, without `displayed`, because the node gives a plain status here and not a
  // result that may hold an error.
  connect::ConnectStatus describe_peers() const override { return node_->describe_peers(); }
  // The payload is handed on as text and is not parsed here, so whether it is valid JSON is for
  // the caller or the node to settle.
  PortResult<connect::P2PMessageEnvelope> send_direct_payload(
      std::string_view peer_id, std::string_view kind,
      std::string_view payload_json) const override {
    return displayed(node_->send_direct_payload(peer_id, kind, payload_json));
  }

 private:
  std::shared_ptr<const connect::TavrixConnectNode> node_;
};

}  // namespace

// Returns the interface type, which keeps the adapter class private to this file; the two
// functions below do the same.
std::shared_ptr<const DeviceActions> device_actions_over(
    std::shared_ptr<const hands::DeviceHands> hands) {
  return std::make_shared<DeviceHandsActions>(std::move(hands));
}

std::shared_ptr<const WebResearch> web_research_over(
    std::shared_ptr<const web::WebResearchEngine> web) {
  return std::make_shared<WebEngineResearch>(std::move(web));
}

std::shared_ptr<const CompanionLink> companion_link_over(
    std::shared_ptr<const connect::TavrixConnectNode> node) {
  return std::make_shared<ConnectNodeLink>(std::move(node));
}

AgentTools agent_tools_over(std::shared_ptr<const hands::DeviceHands> hands,
                            std::shared_ptr<const web::WebResearchEngine> web,
                            std::shared_ptr<const connect::TavrixConnectNode> node) {
  // The braces fill AgentTools by position, so this order must follow its members. The three
  // pointer types differ, so a swapped pair would not compile.
  return {device_actions_over(std::move(hands)), web_research_over(std::move(web)),
          companion_link_over(std::move(node))};
}

}  // namespace tavrix::agent
