/*
 * Runs one node session on a single io_context: build() wires the swarm, the mDNS discovery and
 * the command queue, and spawn() then runs the context on its own thread. Other threads get in
 * through two senders, which post a queue drain or a stop to that context, so the swarm and ended_
 * need no lock of their own. Events flow the other way, into the shared cells under their locks.
 * end() is the one shutdown path, and the handlers check ended_ first because it destroys the
 * swarm and the discovery.
 */
#include "node_loop.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>

#include <algorithm>

#include "tavrix/base/time.hpp"

namespace tavrix::connect::detail {

// ---- Command channel ------------------------------------------------------------------------

bool CommandChannel::send(const PeerId& peer, DirectPayloadRequest request) {
  {
    std::unique_lock lock(mutex_);
    // With 32 requests queued, the next sender blocks here until try_receive() frees a slot or
    // close() is called. It must not be the loop's own thread, since that thread runs the drain it
    // would be waiting for.
    room_.wait(lock, [&] { return closed_ || queue_.size() < kCapacity; });
    if (closed_) return false;
    queue_.emplace_back(peer, std::move(request));
  }
  // Called after the lock is released, so the callback never runs under mutex_, which the drain
  // needs as well.
  wake_();
  return true;
}

std::optional<CommandChannel::Item> CommandChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return item;
}

void CommandChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  // Every blocked sender has to wake, see closed_ and return false; waking one would leave the
  // others waiting.
  room_.notify_all();
}

// ---- Building -------------------------------------------------------------------------------

SwarmLoop::SwarmLoop(LoopCells cells, std::uint64_t run, PeerId local)
    : cells_(std::move(cells)),
      run_(run),
      local_(std::move(local)),
      local_text_(local_.to_base58()) {}

SwarmLoop::~SwarmLoop() {
  mdns_.reset();
  swarm_.reset();
  // commands_ is still null when build() failed before creating the channel. Otherwise closing it
  // frees senders, which hold their own reference to the channel and can outlive the loop.
  if (commands_) commands_->close();
}

ConnectResult<std::shared_ptr<SwarmLoop>> SwarmLoop::build(const Ed25519Keypair& identity,
                                                           std::uint16_t port, LoopCells cells,
                                                           std::uint64_t run) {
  auto loop = std::make_shared<SwarmLoop>(std::move(cells), run,
                                          PeerId::from_public_key(identity.public_key()));
  // The callbacks are stored in objects the loop owns, so a strong pointer in them would form a
  // cycle and keep the loop alive forever.
  const std::weak_ptr<SwarmLoop> weak = loop;
  auto swarm = Swarm::create(*loop->io_, identity, SwarmSettings{}, [weak](SwarmEvent event) {
    if (auto self = weak.lock()) self->on_swarm_event(std::move(event));
  });
  if (!swarm) return std::unexpected(swarm.error());
  loop->swarm_ = std::move(*swarm);
  auto discovery = mdns::MdnsDiscovery::create(*loop->io_, loop->local_, {},
                                               [weak](const mdns::DiscoveryEvent& event) {
                                                 if (auto self = weak.lock())
                                                   self->on_discovery(event);
                                               });
  if (!discovery) {
    return std::unexpected(
        ConnectNodeError::peer(fmt::format("failed to build behaviour: {}", discovery.error())));
  }
  loop->mdns_ = std::move(*discovery);
  // Listening starts only once mdns_ is set, because a new listen address makes on_swarm_event()
  // call mdns_ without a null check.
  TAVRIX_TRY(loop->swarm_->listen(fmt::format("/ip4/0.0.0.0/tcp/{}", port)));
  loop->commands_ = std::make_shared<CommandChannel>([weak] {
    if (auto self = weak.lock()) {
      asio::post(*self->io_, [weak] {
        if (auto again = weak.lock()) again->drain_commands();
      });
    }
  });
  return loop;
}

CommandSender SwarmLoop::command_sender() {
  return [channel = commands_](const PeerId& peer, DirectPayloadRequest request) {
    return channel->send(peer, std::move(request));
  };
}

StopSender SwarmLoop::stop_sender() {
  return StopSender([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Posted so that end() runs on the loop's thread. The handler takes the weak pointer again,
      // because a strong one queued in io_ would keep its own context alive.
      asio::post(*self->io_, [weak] {
        if (auto again = weak.lock()) again->end();
      });
    }
  });
}

std::thread SwarmLoop::spawn() {
  // Counted before the thread exists, so the loop is already included when spawn() returns.
  cells_.live_loops->fetch_add(1);
  return std::thread([self = shared_from_this()]() mutable {
    // Copied out because self is released before the count drops: by then this thread no longer
    // holds the loop or its sockets.
    auto live = self->cells_.live_loops;
    self->io_->run();
    self->end();  // also when the context ran out of work
    self.reset();
    live->fetch_sub(1);
  });
}

// ---- The loop -------------------------------------------------------------------------------

void SwarmLoop::end() {
  if (ended_) return;
  // Set first, as a stop request and the call after run() can both get here; the second returns at
  // once.
  ended_ = true;
  {
    auto running = cells_.node_running->lock();
    // Only the latest run may clear the flag. If run 3 ends after run 4 has become the latest, the
    // flag stays as run 4 left it.
    if (cells_.latest_run->load() == run_) *running = false;
  }
  commands_->close();
  mdns_.reset();
  swarm_.reset();
  work_.reset();
  io_->stop();
}

void SwarmLoop::drain_commands() {
  if (ended_) return;
  while (auto item = commands_->try_receive()) swarm_->send_request(item->first, item->second);
}

void SwarmLoop::on_swarm_event(SwarmEvent event) {
  if (ended_) return;
  if (auto* added = std::get_if<NewListenAddr>(&event)) {
    cells_.listening_addrs->with([&](std::vector<std::string>& addrs) {
      if (std::find(addrs.begin(), addrs.end(), added->address) == addrs.end()) {
        addrs.push_back(added->address);
      }
    });
  }
  if (std::holds_alternative<NewListenAddr>(event) ||
      std::holds_alternative<ExpiredListenAddr>(event)) {
    mdns_->set_addresses(swarm_->listen_addresses());
    return;
  }
  if (auto* request = std::get_if<InboundRequest>(&event)) on_inbound(std::move(*request));
}

void SwarmLoop::on_inbound(InboundRequest request) {
  const P2PMessageEnvelope& envelope = request.request.envelope;
  // The sender must be the peer this connection's handshake authenticated, the recipient us.
  const bool accepted =
      envelope.from_peer == request.peer.to_base58() && envelope.to_peer == local_text_;
  // envelope refers into request, so the check is finished before the move below empties it. A
  // refused message is not logged but still gets an answer.
  if (accepted) {
    cells_.message_log->with([&](std::vector<P2PMessageEnvelope>& log) {
      append_to_log(log, std::move(request.request.envelope));
    });
  }
  const DirectPayloadResponse response{accepted,
                                       std::string(accepted ? kDeliveredAck : kRejectedAck)};
  (void)swarm_->send_response(std::move(request.channel), response);
}

void SwarmLoop::on_discovery(const mdns::DiscoveryEvent& event) {
  if (ended_) return;
  auto table = cells_.peers->lock();
  if (event.kind == mdns::DiscoveryEvent::Kind::Expired) {
    for (const auto& [peer, address] : event.pairs) table->erase(peer.to_base58());
    return;
  }
  for (const auto& [peer, address] : event.pairs) {
    swarm_->add_address(peer, address);
    std::string id = peer.to_base58();
    // Rebuilt for each pair: a peer reported with two addresses keeps the last one here, while the
    // swarm is given both. The time is renewed too, so the oldest entry is the one reported least
    // recently.
    DiscoveredPeer entry{id, address, device_name_for(id),
                         base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero), true};
    // Only a new peer can push another out; a known one replaces its own entry, even in a full
    // table.
    if (!table->contains(id) && table->size() >= kMaxPeers) {
      // Times share one format, so the smallest text is the oldest discovery.
      auto oldest =
          std::min_element(table->begin(), table->end(), [](const auto& a, const auto& b) {
            return a.second.discovered_at < b.second.discovered_at;
          });
      table->erase(oldest);
    }
    (*table)[id] = std::move(entry);
  }
}

}  // namespace tavrix::connect::detail
