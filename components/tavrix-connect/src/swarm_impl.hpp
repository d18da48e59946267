#pragma once

// The swarm's inside: listeners, dials, connections, and generic protocol streams on which the
// sync exchange (and the benchmark's bulk stream) are built. Everything runs on one io_context
// thread.

#include <asio.hpp>

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection.hpp"
#include "interfaces.hpp"
#include "tavrix/connect/multiaddr.hpp"
#include "tavrix/connect/swarm.hpp"

namespace tavrix::connect {

struct StreamFailure {
  FailureKind kind;
  std::string detail;
};

class Swarm::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using StreamPtr = std::shared_ptr<detail::Stream>;
  // A stream whose protocol is agreed, with the peer and connection it belongs to.
  using InboundHandler =
      std::function<void(const StreamPtr&, const PeerId& peer, ConnectionId connection)>;
  using OpenCallback =
      std::function<void(std::expected<StreamPtr, StreamFailure>, ConnectionId connection)>;

  Impl(asio::io_context& io, const Ed25519Keypair& identity, SwarmSettings settings,
       EventHandler handler);

  void shutdown();
  void emit(SwarmEvent event);

  std::expected<void, ConnectNodeError> listen(std::string_view multiaddr);
  bool add_address(const PeerId& peer, std::string_view multiaddr);

  // Protocols answered on inbound streams.
  void set_protocol_handler(std::string protocol, InboundHandler handler);
  // Opens a stream to the peer, dialling it first when no connection is open, and negotiates
  // `protocol` (the header and the proposal in one write, then the echo).
  void open_stream(const PeerId& peer, std::string protocol, OpenCallback callback);

  // Exchanges in flight per connection (sync protocol).
  bool try_begin_exchange(ConnectionId connection);
  void end_exchange(ConnectionId connection);

  asio::io_context& io_;
  std::shared_ptr<const Ed25519Keypair> identity_;
  PeerId local_peer_id_;
  SwarmSettings settings_;
  EventHandler handler_;
  bool closing_ = false;
  RequestId next_request_id_ = 1;

  std::vector<std::string> listen_addresses_;
  std::unordered_map<PeerId, std::vector<TcpMultiaddr>> address_book_;
  std::deque<PeerId> book_order_;  // the book's peers, oldest first

 private:
  struct Listener {
    asio::ip::tcp::acceptor acceptor;
    TcpMultiaddr address;
  };
  struct PendingOpen {
    std::string protocol;
    OpenCallback callback;
  };
  struct Dial {
    std::vector<TcpMultiaddr> addresses;
    std::size_t next = 0;
    std::size_t running = 0;
    std::vector<std::string> errors;
  };

  void accept_next(const std::shared_ptr<Listener>& listener);
  std::shared_ptr<detail::Connection> make_connection(asio::ip::tcp::socket socket,
                                                      detail::Direction direction,
                                                      std::optional<PeerId> expected);
  void start_dial(const PeerId& peer);
  void dial_more(const PeerId& peer);
  void dial_finished(const PeerId& peer, const std::string& error);
  void fail_pending(const PeerId& peer, FailureKind kind, const std::string& detail);
  void on_established(const std::shared_ptr<detail::Connection>& connection);
  void on_closed(const std::shared_ptr<detail::Connection>& connection, const std::string& why);
  void on_inbound_stream(const std::shared_ptr<detail::Connection>& connection,
                         const StreamPtr& stream);
  void open_on(const std::shared_ptr<detail::Connection>& connection, std::string protocol,
               OpenCallback callback);
  std::shared_ptr<detail::Connection> connection_to(const PeerId& peer) const;
  [[nodiscard]] std::size_t in_setup() const;
  void refresh_listen_addresses();

  friend class Swarm;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::unique_ptr<detail::InterfaceWatcher> watcher_;
  std::map<ConnectionId, std::shared_ptr<detail::Connection>> connections_;
  std::map<ConnectionId, std::size_t> exchanges_;
  std::map<std::string, InboundHandler> protocols_;
  std::unordered_map<PeerId, std::deque<PendingOpen>> pending_;
  std::unordered_map<PeerId, Dial> dials_;
  std::size_t connecting_ = 0;  // TCP connects not yet done
  ConnectionId next_connection_id_ = 1;
};

namespace detail {
// Registers the sync protocol's inbound handler and runs outbound exchanges.
void install_sync_protocol(Swarm::Impl& swarm);
RequestId start_sync_request(Swarm::Impl& swarm, const PeerId& peer,
                             const DirectPayloadRequest& request);
bool answer_sync_request(Swarm::Impl& swarm, const std::shared_ptr<void>& token,
                         const DirectPayloadResponse& response);

}  // namespace detail

}  // namespace tavrix::connect
