#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrix/base/guarded.hpp"
#include "tavrix/connect/connect_status.hpp"
#include "tavrix/connect/error.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"
#include "tavrix/connect/sync_codec.hpp"

namespace tavrix::connect {

// The sending end of a node's stop channel. The node's event loop ends when a stop is sent or
// when the last sender goes without sending, so a sender signals at most once: on send() or,
// failing that, when it is destroyed. Move-only.
class StopSender {
 public:
  explicit StopSender(std::function<void()> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)) {}
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { send(); }

  // Delivers the stop (a loop that has already ended ignores it). Later calls do nothing.
  void send();

 private:
  std::function<void()> signal_;
};

// The sending end of a node's command channel: queues one request for a peer, waiting while
// the channel is full; false when the event loop has ended. Copies are clones of one sender.
using CommandSender = std::function<bool(const PeerId& peer, DirectPayloadRequest request)>;

// The peer table: base58 peer id -> the peer as last discovered.
using PeerTable = std::unordered_map<std::string, DiscoveredPeer>;

// The device's one peer-to-peer node: its identity and the shared cells of the companion link.
// Built once by the core, not running; the mode switch starts and stops it.
//
// Thread-safe. Each cell is its own lock, shared by reference count (the event loop holds
// clones of the first four). Nobody holds two cells at once except describe_peers, which takes
// listening_addrs, node_running, peers and message_log in this order.
class TavrixConnectNode {
 public:
  // Derives the peer id from the pair's public key; every cell starts empty, the node stopped.
  explicit TavrixConnectNode(Ed25519Keypair keypair);
  TavrixConnectNode(const TavrixConnectNode&) = delete;
  TavrixConnectNode& operator=(const TavrixConnectNode&) = delete;

  [[nodiscard]] const Ed25519Keypair& keypair() const { return keypair_; }
  [[nodiscard]] const PeerId& local_peer_id() const { return local_peer_id_; }

  // The cells, in their fixed order.
  using AddressesCell = base::Guarded<std::vector<std::string>>;
  using PeersCell = base::Guarded<PeerTable>;
  using MessageLogCell = base::Guarded<std::vector<P2PMessageEnvelope>>;
  using RunningCell = base::Guarded<bool>;
  using CommandCell = base::Guarded<std::optional<CommandSender>>;
  using StopCell = base::Guarded<std::optional<StopSender>>;
  [[nodiscard]] const std::shared_ptr<AddressesCell>& listening_addrs() const {
    return listening_addrs_;
  }
  [[nodiscard]] const std::shared_ptr<PeersCell>& peers() const { return peers_; }
  [[nodiscard]] const std::shared_ptr<MessageLogCell>& message_log() const { return message_log_; }
  [[nodiscard]] const std::shared_ptr<RunningCell>& node_running() const { return node_running_; }
  [[nodiscard]] const std::shared_ptr<CommandCell>& command_tx() const { return command_tx_; }
  [[nodiscard]] const std::shared_ptr<StopCell>& stop_tx() const { return stop_tx_; }

  // Starts listening on /ip4/0.0.0.0/tcp/<port> and runs the event loop. Succeeds at once,
  // changing nothing, when the node is running already. The peer-to-peer stack is not part of
  // this build yet: any other start fails with Peer and leaves every cell as it was.
  ConnectResult<void> start_connect_node(std::uint16_t port);

  // Stops the node in three steps, each under its own cell: the stop sender is taken out and
  // sent (with the stop cell held while sending), the running flag is cleared, the listening
  // addresses are emptied. The command sender, the peer table and the message log stay. Runs
  // the same way on a node that is not running. Never fails.
  void stop_connect_node();

  // A copy of the node's whole state. Never fails.
  [[nodiscard]] ConnectStatus describe_peers() const;

 private:
  Ed25519Keypair keypair_;
  PeerId local_peer_id_;
  std::shared_ptr<AddressesCell> listening_addrs_ = std::make_shared<AddressesCell>();
  std::shared_ptr<PeersCell> peers_ = std::make_shared<PeersCell>();
  std::shared_ptr<MessageLogCell> message_log_ = std::make_shared<MessageLogCell>();
  std::shared_ptr<RunningCell> node_running_ = std::make_shared<RunningCell>(false);
  std::shared_ptr<CommandCell> command_tx_ = std::make_shared<CommandCell>();
  std::shared_ptr<StopCell> stop_tx_ = std::make_shared<StopCell>();
};

}  // namespace tavrix::connect
