#pragma once

// One run of the node: the stack built by a start and the event loop that drives it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "mdns_discovery.hpp"
#include "tavrix/connect/swarm.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"

namespace tavrix::connect::detail {

// The command channel: a bounded queue of requests for peers. Senders wait for room; once the
// loop has ended the channel is closed, queued requests are dropped and every send fails.
class CommandChannel {
 public:
  using Item = std::pair<PeerId, DirectPayloadRequest>;
  static constexpr std::size_t kCapacity = 32;

  explicit CommandChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False when the channel is closed (also while waiting for room).
  bool send(const PeerId& peer, DirectPayloadRequest request);
  std::optional<Item> try_receive();
  void close();

 private:
  std::function<void()> wake_;  // tells the loop there is something to take
  std::mutex mutex_;            // guards queue_ and closed_
  std::condition_variable room_;
  std::deque<Item> queue_;
  bool closed_ = false;
};

// The cells the loop applies its events to, and the numbers that say which run is the latest.
struct LoopCells {
  std::shared_ptr<TavrixConnectNode::AddressesCell> listening_addrs;
  std::shared_ptr<TavrixConnectNode::PeersCell> peers;
  std::shared_ptr<TavrixConnectNode::MessageLogCell> message_log;
  std::shared_ptr<TavrixConnectNode::RunningCell> node_running;
  std::shared_ptr<std::atomic<std::uint64_t>> latest_run;
  std::shared_ptr<std::atomic<std::size_t>> live_loops;
};

class SwarmLoop : public std::enable_shared_from_this<SwarmLoop> {
 public:
  // Builds the stack and starts listening; nothing runs until spawn().
  static ConnectResult<std::shared_ptr<SwarmLoop>> build(const Ed25519Keypair& identity,
                                                         std::uint16_t port, LoopCells cells,
                                                         std::uint64_t run);
  ~SwarmLoop();

  // The sending ends of the two channels.
  CommandSender command_sender();
  StopSender stop_sender();
  // Runs the loop on a new thread, which ends with the loop.
  std::thread spawn();

  SwarmLoop(LoopCells cells, std::uint64_t run, PeerId local);

 private:
  void on_swarm_event(SwarmEvent event);
  void on_discovery(const mdns::DiscoveryEvent& event);
  void on_inbound(InboundRequest request);
  void drain_commands();
  void end();

  LoopCells cells_;
  std::uint64_t run_;
  PeerId local_;
  std::string local_text_;
  // Declared first, destroyed last: the swarm and discovery live on it.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  // Keeps the loop running until it ends, whatever the stack has pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(*io_);
  std::unique_ptr<Swarm> swarm_;
  std::unique_ptr<mdns::MdnsDiscovery> mdns_;
  std::shared_ptr<CommandChannel> commands_;
  bool ended_ = false;
};

}  // namespace tavrix::connect::detail
