#include "tavrix/connect/tavrix_connect_node.hpp"

namespace tavrix::connect {

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    send();
    signal_ = std::exchange(other.signal_, nullptr);
  }
  return *this;
}

void StopSender::send() {
  if (auto signal = std::exchange(signal_, nullptr)) signal();
}

TavrixConnectNode::TavrixConnectNode(Ed25519Keypair keypair)
    : keypair_(std::move(keypair)),
      local_peer_id_(PeerId::from_public_key(keypair_.public_key())) {}

ConnectResult<void> TavrixConnectNode::start_connect_node(std::uint16_t port) {
  if (node_running_->get()) return {};
  (void)port;
  return std::unexpected(ConnectNodeError::peer("the peer-to-peer stack is not available yet"));
}

void TavrixConnectNode::stop_connect_node() {
  {
    auto stop = stop_tx_->lock();
    if (std::optional<StopSender> sender = std::exchange(*stop, std::nullopt)) sender->send();
  }
  node_running_->replace(false);
  listening_addrs_->with([](std::vector<std::string>& addrs) { addrs.clear(); });
}

ConnectStatus TavrixConnectNode::describe_peers() const {
  ConnectStatus status;
  status.local_peer_id = local_peer_id_.to_base58();
  auto addrs = listening_addrs_->lock();
  auto running = node_running_->lock();
  auto peers = peers_->lock();
  auto log = message_log_->lock();
  status.listening_addrs = *addrs;
  status.node_running = *running;
  status.discovered_peers.reserve(peers->size());
  for (const auto& [id, peer] : *peers) status.discovered_peers.push_back(peer);
  status.message_log = *log;
  return status;
}

}  // namespace tavrix::connect
