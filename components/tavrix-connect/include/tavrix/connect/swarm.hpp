#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tavrix/connect/error.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"
#include "tavrix/connect/sync_codec.hpp"

namespace tavrix::connect {

// Limits and time-outs of the transport and of the sync exchange. The defaults are the link's
// settings; tests shorten the times.
struct SwarmSettings {
  std::chrono::milliseconds setup_timeout{10'000};     // negotiation, Noise and yamux set-up
  std::chrono::milliseconds idle_timeout{60'000};      // no streams and no requests
  std::chrono::milliseconds exchange_timeout{10'000};  // one sync exchange, on each side
  int listen_backlog = 1024;
  std::size_t max_connections = 64;
  std::size_t max_connections_in_setup = 16;
  std::size_t max_dial_addresses = 8;  // addresses of one peer dialled at once
  std::uint32_t max_streams = 512;     // per connection
  std::uint32_t max_negotiating_inbound_streams = 128;
  std::size_t max_exchanges_per_connection = 100;
  std::size_t max_book_peers = 256;           // peers in the address book
  std::size_t max_book_addresses = 8;         // addresses of one peer in it
  std::uint32_t receive_window = 256 * 1024;  // per stream
  std::size_t max_unread_per_connection = 16 * 1024 * 1024;
  SyncCodec codec{};
};

using ConnectionId = std::uint64_t;
using RequestId = std::uint64_t;

// Why an exchange failed.
enum class FailureKind {
  DialFailure,           // outbound: no address, every dial failed, or the wrong peer answered
  Timeout,               // no complete exchange within the exchange time-out
  ConnectionClosed,      // the connection closed during the exchange
  UnsupportedProtocols,  // the peer does not speak the sync protocol
  ResponseOmission,      // inbound: the reply handle was dropped unanswered
  Io,                    // a read, write or decode failure
};

// The one-shot reply handle of an inbound request. Move-only; dropping it unanswered ends the
// exchange with ResponseOmission.
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<void> exchange) : exchange_(std::move(exchange)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept = default;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

 private:
  friend class Swarm;
  std::shared_ptr<void> exchange_;
};

struct NewListenAddr {
  std::string address;
};
struct ExpiredListenAddr {
  std::string address;
};
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  std::string address;  // the remote's /ip4/.../tcp/... address
  bool dialer;          // we dialled it
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  std::string reason;
};
struct InboundRequest {
  PeerId peer;  // authenticated by the Noise handshake
  ConnectionId connection;
  RequestId request_id;
  DirectPayloadRequest request;
  ResponseChannel channel;
};
struct InboundResponse {
  PeerId peer;
  ConnectionId connection;
  RequestId request_id;
  DirectPayloadResponse response;
};
struct OutboundFailure {
  PeerId peer;
  RequestId request_id;
  FailureKind kind;
  std::string detail;
};
struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  RequestId request_id;
  FailureKind kind;
  std::string detail;
};
struct ResponseSent {
  PeerId peer;
  ConnectionId connection;
  RequestId request_id;
};

using SwarmEvent =
    std::variant<NewListenAddr, ExpiredListenAddr, ConnectionEstablished, ConnectionClosed,
                 InboundRequest, InboundResponse, OutboundFailure, InboundFailure, ResponseSent>;

// The peer-to-peer stack of the node: listeners, connections (TCP, multistream-select, Noise XX,
// yamux) and the sync request-response protocol, on one io_context. Every method, and every
// event handler call, runs on the thread that runs that io_context; the node drives it from
// there. Events are delivered through the handler given at creation, each from its own posted
// task (never from inside a Swarm method). Destroying the Swarm closes everything without
// further events.
class Swarm {
 public:
  using EventHandler = std::function<void(SwarmEvent)>;

  static std::expected<std::unique_ptr<Swarm>, ConnectNodeError> create(
      asio::io_context& io, const Ed25519Keypair& identity, SwarmSettings settings,
      EventHandler handler);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  [[nodiscard]] const PeerId& local_peer_id() const;

  // Listens on /ip4/A.B.C.D/tcp/PORT (port 0: the system picks one). Each address that results
  // is reported as NewListenAddr: for 0.0.0.0 one per local IPv4 address, kept current as
  // addresses come and go. Fails with Peer ("Multiaddr is not supported: ...", "invalid
  // multiaddr: ...", or the socket's failure).
  std::expected<void, ConnectNodeError> listen(std::string_view multiaddr);
  // The addresses currently listened on, as reported.
  [[nodiscard]] std::vector<std::string> listen_addresses() const;

  // The address book used to dial a peer that has no open connection, in the order added.
  // Addresses that are not /ip4/.../tcp/... are refused (false). Bounded: beyond
  // max_book_addresses a peer's oldest address goes, beyond max_book_peers the peer added
  // longest ago.
  bool add_address(const PeerId& peer, std::string_view multiaddr);
  void remove_address(const PeerId& peer, std::string_view multiaddr);
  void remove_peer(const PeerId& peer);

  // Sends a request on an open connection to the peer, or dials the peer's known addresses
  // first (at most max_dial_addresses at once). The outcome comes later as InboundResponse or
  // OutboundFailure with the returned id. With no known address the failure is a dial failure
  // and nothing is opened.
  RequestId send_request(const PeerId& peer, const DirectPayloadRequest& request);
  // Answers an inbound request. False (and nothing sent) when the exchange already ended.
  bool send_response(ResponseChannel channel, const DirectPayloadResponse& response);

  [[nodiscard]] bool is_connected(const PeerId& peer) const;
  [[nodiscard]] std::size_t connection_count() const;

  class Impl;
  // The inside (private header swarm_impl.hpp), for the link's own benchmark and tests.
  Impl& internals() { return *impl_; }

 private:
  explicit Swarm(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrix::connect
