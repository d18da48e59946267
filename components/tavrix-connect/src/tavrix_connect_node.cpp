/*
 * Starts, stops and queries one peer-to-peer node whose network work runs on a loop thread.
 * Starting builds a SwarmLoop, puts its command and stop senders into shared cells and then spawns
 * the thread. Payloads go to the loop through the command sender; stopping takes the stop sender
 * out, signals it and joins the thread. The loop is given the cells for addresses, peers, log and
 * running flag, so a status is read from them under their locks. The lifecycle mutex lets start,
 * stop and destruction run only one after another.
 */
#include "tavrix/connect/tavrix_connect_node.hpp"

#include <fmt/format.h>

#include "node_loop.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/time.hpp"

namespace tavrix::connect {

// Taking over a new signal first fires the one being replaced, so its loop is told to stop. The
// self check keeps an assignment to itself from firing its own signal.
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    send();
    signal_ = std::exchange(other.signal_, nullptr);
  }
  return *this;
}

void StopSender::send() {
  // The signal is taken out before it is called, so repeated sends fire it at most once.
  if (auto signal = std::exchange(signal_, nullptr)) signal();
}

namespace {

std::size_t text_size(const P2PMessageEnvelope& e) {
  return e.id.size() + e.from_peer.size() + e.to_peer.size() + e.kind.size() +
         e.payload_json.size() + e.sha256_digest.size() + e.sent_at.size();
}

}  // namespace

// Adds the envelope, then drops the oldest entries until both the count and the text total fit. An
// envelope whose own text exceeds kMaxLogText pushes out everything including itself, leaving the
// log empty.
void append_to_log(std::vector<P2PMessageEnvelope>& log, P2PMessageEnvelope envelope) {
  log.push_back(std::move(envelope));
  std::size_t total = 0;
  for (const auto& entry : log) total += text_size(entry);
  std::size_t drop = 0;
  while (drop < log.size() && (log.size() - drop > kMaxLoggedEnvelopes || total > kMaxLogText)) {
    total -= text_size(log[drop]);
    ++drop;
  }
  // One erase for the whole front moves the surviving entries only once.
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The id is computed from the member, since the parameter has been moved from; keypair_ must
// therefore stay declared before local_peer_id_.
TavrixConnectNode::TavrixConnectNode(Ed25519Keypair keypair)
    : keypair_(std::move(keypair)),
      local_peer_id_(PeerId::from_public_key(keypair_.public_key())) {}

TavrixConnectNode::~TavrixConnectNode() {
  std::lock_guard whole(lifecycle_);
  // The signal must go out before the join, which would otherwise wait for a loop nobody told to
  // stop.
  if (std::optional<StopSender> sender = stop_tx_->replace(std::nullopt)) sender->send();
  join_loops();
}

void TavrixConnectNode::join_loops() {
  for (auto& thread : loop_threads_) thread.join();
  // Joined threads must leave the list, as joining one a second time throws.
  loop_threads_.clear();
}

ConnectResult<void> TavrixConnectNode::start_connect_node(std::uint16_t port) {
  std::lock_guard whole(lifecycle_);
  // Starting a running node succeeds without doing anything, and the port passed is ignored.
  if (node_running_->get()) return {};
  // Not running: every earlier loop has ended or is ending (its stop sender is gone).
  join_loops();
  const std::uint64_t run = run_->load() + 1;
  auto loop = TAVRIX_TRY(detail::SwarmLoop::build(
      keypair_, port, {listening_addrs_, peers_, message_log_, node_running_, run_, live_loops_},
      run));
  command_tx_->replace(loop->command_sender());
  stop_tx_->replace(loop->stop_sender());
  {
    // The run number and the flag change under the same lock, so code holding it sees both old or
    // both new.
    auto running = node_running_->lock();
    run_->store(run);
    *running = true;
  }
  // Spawned last, so the loop thread begins with the senders, run number and flag in place.
  loop_threads_.push_back(loop->spawn());
  return {};
}

void TavrixConnectNode::stop_connect_node() {
  std::lock_guard whole(lifecycle_);
  {
    // The cell's lock ends with this block, before the join, so a loop that needs the cell while
    // ending is not blocked. The flag and addresses are cleared after the join, when the loop can
    // no longer write them; peers, log and command sender stay.
    auto stop = stop_tx_->lock();
    if (std::optional<StopSender> sender = std::exchange(*stop, std::nullopt)) sender->send();
  }
  join_loops();
  node_running_->replace(false);
  listening_addrs_->with([](std::vector<std::string>& addrs) { addrs.clear(); });
}

// Success means that the loop accepted the request, not that the peer received it. The returned
// envelope is the one logged.
ConnectResult<P2PMessageEnvelope> TavrixConnectNode::send_direct_payload(
    std::string_view peer_id, std::string_view kind, std::string_view payload_json) const {
  const auto peer = PeerId::from_base58(peer_id);
  if (!peer) return std::unexpected(ConnectNodeError::peer("Invalid peer ID format"));
  const std::optional<CommandSender> sender = command_tx_->get();
  if (!sender) return std::unexpected(ConnectNodeError::p2p_disabled());

  DirectPayloadRequest request{P2PMessageEnvelope{
      .id = base::new_uuid_v4(),
      .from_peer = local_peer_id_.to_base58(),
      .to_peer = std::string(peer_id),
      .kind = std::string(kind),
      .payload_json = std::string(payload_json),
      .sha256_digest = base::sha256_hex(base::ByteView(
          reinterpret_cast<const std::uint8_t*>(payload_json.data()), payload_json.size())),
      .sent_at = base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero)}};
  // Measures the whole encoded request, as the limit covers the other fields and the encoding too,
  // not just the payload.
  const std::uint64_t size = SyncCodec::encoded_request_size(request);
  if (size > SyncCodec::kRequestLimit) {
    return std::unexpected(ConnectNodeError::peer(
        fmt::format("payload too large: {} bytes (limit {})", size, SyncCodec::kRequestLimit)));
  }
  // Copied first, because the request is moved into the sender on the next step.
  P2PMessageEnvelope envelope = request.envelope;
  if (!(*sender)(*peer, std::move(request))) {
    return std::unexpected(ConnectNodeError::peer("channel closed"));
  }
  message_log_->with([&](std::vector<P2PMessageEnvelope>& log) { append_to_log(log, envelope); });
  return envelope;
}

// Holds four cell locks together so that the status is one consistent snapshot. Code that takes
// several of them at once must keep this order, or two threads could block each other.
ConnectStatus TavrixConnectNode::describe_peers() const {
  std::string id = local_peer_id_.to_base58();
  auto addrs = listening_addrs_->lock();
  auto running = node_running_->lock();
  auto peers = peers_->lock();
  auto log = message_log_->lock();
  std::vector<DiscoveredPeer> discovered;
  discovered.reserve(peers->size());
  for (const auto& [key, peer] : *peers) discovered.push_back(peer);
  // Built in field order, the large log before the small texts that follow it, so freeing a
  // status leaves the allocator nothing big to hand back to the system and fault in again.
  return ConnectStatus{.local_peer_id = std::move(id),
                       .listening_addrs = *addrs,
                       .node_running = *running,
                       .discovered_peers = std::move(discovered),
                       .message_log = *log};
}

}  // namespace tavrix::connect
