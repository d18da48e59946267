#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Bounds on what peers on the local network can make the node keep (every status copies both):
// the message log keeps the newest envelopes within both limits, the peer table drops the peer
// discovered longest ago.
inline constexpr std::size_t kMaxLoggedEnvelopes = 500;
inline constexpr std::size_t kMaxLogText = 8 * 1024 * 1024;  // bytes of the envelopes' texts
inline constexpr std::size_t kMaxPeers = 256;

// The acknowledgement of an envelope refused by the node.
inline constexpr std::string_view kRejectedAck =
    "Rejected: sender or recipient does not match this connection";

// The device's one peer-to-peer node: its identity and the shared cells of the companion link.
// Built once by the core, not running; the mode switch starts and stops it.
//
// Thread-safe. Each cell is its own lock, shared by reference count (the event loop holds
// clones of the first four). Nobody holds two cells at once except describe_peers, which takes
// listening_addrs, node_running, peers and message_log in this order. Whole starts and stops
// are serialised with each other; each start is a run with its own number, and a loop that ends
// clears the running flag only while its run is the latest.
//
// Each run's event loop has a thread of its own. It ends on a stop, or when its stop sender goes
// without sending; destroying the node stops it and waits for every loop to end.
class TavrixConnectNode {
 public:
  // Derives the peer id from the pair's public key; every cell starts empty, the node stopped.
  explicit TavrixConnectNode(Ed25519Keypair keypair);
  ~TavrixConnectNode();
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

  // Builds the stack (TCP, Noise, yamux, mDNS discovery, the sync protocol), listens on
  // /ip4/0.0.0.0/tcp/<port> and runs the event loop on a thread of its own. Succeeds at once,
  // changing nothing, when the node is running already. Fails with Peer, leaving every cell as it
  // was: "failed to build behaviour: <cause>" when discovery cannot be set up, the listener's
  // failure ("Multiaddr is not supported: ...", the socket's error) otherwise. Blocks while
  // another start or stop runs.
  ConnectResult<void> start_connect_node(std::uint16_t port);

  // Stops the node: the stop sender is taken out and sent (with the stop cell held while
  // sending), the loop's end is awaited, then the running flag is cleared and the listening
  // addresses are emptied, each under its own cell. The command sender, the peer table and the
  // message log stay. Runs the same way on a node that is not running. Never fails.
  void stop_connect_node();

  // Queues payload_json for the peer (its base58 id) as an envelope of `kind` and logs it.
  // Waits while 32 requests are queued. Whether it reaches the peer is never reported. Fails
  // with Peer "Invalid peer ID format" (not a multihash in base58), P2PDisabled (never started),
  // Peer "payload too large: {n} bytes (limit 1048576)" (every receiver would drop it) or Peer
  // "channel closed" (its loop has ended); nothing is logged then.
  ConnectResult<P2PMessageEnvelope> send_direct_payload(std::string_view peer_id,
                                                        std::string_view kind,
                                                        std::string_view payload_json) const;

  // A copy of the node's whole state. Never fails.
  [[nodiscard]] ConnectStatus describe_peers() const;

  // Event loops whose threads have not finished yet (at most one while the node runs).
  [[nodiscard]] std::size_t live_loops() const { return live_loops_->load(); }

 private:
  Ed25519Keypair keypair_;
  PeerId local_peer_id_;
  std::shared_ptr<AddressesCell> listening_addrs_ = std::make_shared<AddressesCell>();
  std::shared_ptr<PeersCell> peers_ = std::make_shared<PeersCell>();
  std::shared_ptr<MessageLogCell> message_log_ = std::make_shared<MessageLogCell>();
  std::shared_ptr<RunningCell> node_running_ = std::make_shared<RunningCell>(false);
  std::shared_ptr<CommandCell> command_tx_ = std::make_shared<CommandCell>();
  std::shared_ptr<StopCell> stop_tx_ = std::make_shared<StopCell>();

  void join_loops();

  std::mutex lifecycle_;  // serialises whole starts and stops; guards loop_threads_
  std::vector<std::thread> loop_threads_;
  // The latest run's number, written under node_running's lock.
  std::shared_ptr<std::atomic<std::uint64_t>> run_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> live_loops_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// Appends an envelope to a message log and drops the oldest beyond the log's bounds.
void append_to_log(std::vector<P2PMessageEnvelope>& log, P2PMessageEnvelope envelope);

}  // namespace tavrix::connect
