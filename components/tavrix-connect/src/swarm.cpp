/*
 * Runs one node's TCP connections and the protocol streams on them. An open request uses an
 * established connection if there is one; otherwise it waits in pending_ while dial_more tries
 * addresses from the book, and on_established passes the waiting opens to open_on. Streams go
 * through multistream negotiation before a callback or protocol handler receives them.
 * Asynchronous callbacks hold the Impl weakly and check closing_ or the lock first, so operations
 * may still be outstanding when shutdown runs. No locks guard the state, so calls belong on the
 * io_context's thread.
 */
#include "tavrix/connect/swarm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "swarm_impl.hpp"

namespace tavrix::connect {
namespace {

asio::ip::tcp::endpoint endpoint_of(const TcpMultiaddr& address) {
  return {asio::ip::address_v4(address.ip), address.port};
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

}  // namespace

// ---- Impl: set-up and events ----------------------------------------------------------------

Swarm::Impl::Impl(asio::io_context& io, const Ed25519Keypair& identity, SwarmSettings settings,
                  EventHandler handler)
    : io_(io),
      identity_(std::make_shared<const Ed25519Keypair>(identity.copy())),
      local_peer_id_(PeerId::from_public_key(identity.public_key())),
      settings_(settings),
      handler_(std::move(handler)) {}

// Posts the event instead of calling the handler directly, so the handler never runs in the middle
// of a state change and may call back into the swarm. closing_ is tested again at delivery, which
// drops events still queued when shutdown begins.
void Swarm::Impl::emit(SwarmEvent event) {
  if (closing_ || !handler_) return;
  auto holder = std::make_shared<SwarmEvent>(std::move(event));
  asio::post(io_, [weak = weak_from_this(), holder] {
    auto self = weak.lock();
    if (self && !self->closing_) self->handler_(std::move(*holder));
  });
}

// closing_ is set first: it silences emit and makes on_closed return before it touches dials or
// reports anything. Opens still waiting in pending_ are dropped without their callbacks being
// called.
void Swarm::Impl::shutdown() {
  closing_ = true;
  watcher_.reset();
  for (auto& listener : listeners_) {
    std::error_code ec;
    listener->acceptor.close(ec);
  }
  listeners_.clear();
  // Iterates over a copy, since closing a connection can lead to on_closed, which erases from
  // connections_.
  auto connections = connections_;
  for (auto& [id, connection] : connections) connection->close("shut down");
  connections_.clear();
  pending_.clear();
  dials_.clear();
}

// ---- Listening ------------------------------------------------------------------------------

std::expected<void, ConnectNodeError> Swarm::Impl::listen(std::string_view multiaddr) {
  auto address = TAVRIX_TRY(parse_tcp_multiaddr(multiaddr));
  auto listener = std::make_shared<Listener>(Listener{asio::ip::tcp::acceptor(io_), address});
  std::error_code ec;
  const auto endpoint = endpoint_of(address);
  // Captures `ec` by reference, so the message describes whichever step failed last.
  auto fail = [&](const char* step) {
    return std::unexpected(
        ConnectNodeError::peer(fmt::format("{} {}: {}", step, multiaddr, ec.message())));
  };
  auto& acceptor = listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Address reuse has to be set before bind to have an effect on it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("cannot listen on");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("cannot bind");
  acceptor.listen(settings_.listen_backlog, ec);
  if (ec) return fail("cannot listen on");
  const auto bound = listener->acceptor.local_endpoint(ec);
  if (ec) return fail("cannot listen on");
  // A requested port of 0 is replaced by the one the system chose, so the announced address can be
  // dialled.
  listener->address.port = bound.port();
  listeners_.push_back(listener);
  // Only a wildcard listener depends on the machine's interfaces; one watcher serves however many
  // there are.
  if (address.ip == std::array<std::uint8_t, 4>{0, 0, 0, 0} && !watcher_) {
    watcher_ = detail::InterfaceWatcher::start(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->refresh_listen_addresses();
    });
  }
  refresh_listen_addresses();
  accept_next(listener);
  return {};
}

// Builds the current address list, then reports the difference from listen_addresses_. If the old
// list is {A, B} and the new one {B, C}, A expires, C is announced and B causes no event. A
// wildcard listener contributes one entry per local IPv4 address.
void Swarm::Impl::refresh_listen_addresses() {
  std::vector<std::string> now;
  std::vector<std::array<std::uint8_t, 4>> local;
  bool local_read = false;
  for (const auto& listener : listeners_) {
    if (listener->address.ip != std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
      now.push_back(listener->address.to_string());
      continue;
    }
    // Interfaces are read at most once per refresh, and not at all without a wildcard listener.
    if (!local_read) {
      local = detail::local_ipv4_addresses();
      local_read = true;
    }
    for (const auto& ip : local) {
      now.push_back(TcpMultiaddr{ip, listener->address.port, {}}.to_string());
    }
  }
  for (const auto& old : listen_addresses_) {
    if (std::find(now.begin(), now.end(), old) == now.end()) emit(ExpiredListenAddr{old});
  }
  std::vector<std::string> kept;
  for (const auto& address : now) {
    if (std::find(kept.begin(), kept.end(), address) != kept.end()) continue;
    if (std::find(listen_addresses_.begin(), listen_addresses_.end(), address) ==
        listen_addresses_.end()) {
      emit(NewListenAddr{address});
    }
    kept.push_back(address);
  }
  listen_addresses_ = std::move(kept);
}

// Keeps one accept outstanding per listener: the completion handler starts the next one. Capturing
// the listener keeps its acceptor alive until the handler has run.
void Swarm::Impl::accept_next(const std::shared_ptr<Listener>& listener) {
  listener->acceptor.async_accept(
      [weak = weak_from_this(), listener](std::error_code ec, asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        // Closing the acceptor completes the pending accept with an error; returning here ends the
        // loop.
        if (!self || self->closing_ || !listener->acceptor.is_open()) return;
        if (!ec) {
          // Outbound TCP connects are not in connections_ yet, so connecting_ is added to count
          // them against the same limit.
          if (self->connections_.size() + self->connecting_ >= self->settings_.max_connections ||
              self->in_setup() >= self->settings_.max_connections_in_setup) {
            std::error_code ignored;
            socket.close(ignored);  // over the limits: closed at once
          } else {
            self->make_connection(std::move(socket), detail::Direction::Listener, std::nullopt)
                ->start();
          }
        }
        self->accept_next(listener);
      });
}

// Counts outbound TCP connects plus connections whose set-up is unfinished. With two connects
// running and five connections, three of them established, the result is 4.
std::size_t Swarm::Impl::in_setup() const {
  std::size_t count = connecting_;
  for (const auto& [id, connection] : connections_) count += connection->established() ? 0 : 1;
  return count;
}

// ---- Connections ----------------------------------------------------------------------------

std::shared_ptr<detail::Connection> Swarm::Impl::make_connection(asio::ip::tcp::socket socket,
                                                                 detail::Direction direction,
                                                                 std::optional<PeerId> expected) {
  // The values are positional, so their order has to follow ConnectionLimits.
  detail::ConnectionLimits limits{
      settings_.setup_timeout,  settings_.idle_timeout,
      settings_.max_streams,    settings_.max_negotiating_inbound_streams,
      settings_.receive_window, settings_.max_unread_per_connection};
  // connections_ owns the connection and the connection owns its callbacks; a strong pointer to
  // the Impl would close that cycle and keep both alive.
  const std::weak_ptr<Impl> weak = weak_from_this();
  detail::Connection::Callbacks callbacks{
      [weak](const std::shared_ptr<detail::Connection>& c) {
        if (auto self = weak.lock()) self->on_established(c);
      },
      [weak](const std::shared_ptr<detail::Connection>& c, const std::string& why) {
        if (auto self = weak.lock()) self->on_closed(c, why);
      },
      nullptr};
  const ConnectionId id = next_connection_id_++;
  auto connection =
      std::make_shared<detail::Connection>(std::move(socket), direction, identity_,
                                           std::move(expected), limits, std::move(callbacks), id);
  // Weak for the same reason: the callback is stored in the connection it refers to.
  const std::weak_ptr<detail::Connection> weak_connection = connection;
  // Set after construction: the callback needs the connection itself.
  connection->set_inbound_stream_callback([weak, weak_connection](const StreamPtr& stream) {
    auto self = weak.lock();
    auto c = weak_connection.lock();
    if (self && c) self->on_inbound_stream(c, stream);
  });
  // Registered before the caller starts it, so the limits count it and on_closed can find it from
  // the beginning.
  connections_[id] = connection;
  return connection;
}

// Requires remote_peer() to be set. Inbound connections come through here too, so a peer that
// connects to us also satisfies opens that were waiting for our dial to it.
void Swarm::Impl::on_established(const std::shared_ptr<detail::Connection>& connection) {
  const PeerId& peer = *connection->remote_peer();
  emit(ConnectionEstablished{peer, connection->id(), connection->remote_address(),
                             connection->direction() == detail::Direction::Dialer});
  // Ending the dial stops further addresses from being tried. TCP connects still running notice
  // the connection when they complete and close their sockets.
  if (auto dial = dials_.find(peer); dial != dials_.end()) dials_.erase(dial);
  auto pending = pending_.find(peer);
  if (pending == pending_.end()) return;
  // The queue is moved out and its entry erased before any callback can run, because a callback
  // may open another stream and change pending_.
  auto opens = std::move(pending->second);
  pending_.erase(pending);
  for (auto& open : opens) open_on(connection, std::move(open.protocol), std::move(open.callback));
}

// An established connection ends in a ConnectionClosed event. A dialled one that failed during
// set-up is reported to its dial instead, which can then try the next address. An inbound one that
// failed during set-up produces no event.
void Swarm::Impl::on_closed(const std::shared_ptr<detail::Connection>& connection,
                            const std::string& why) {
  connections_.erase(connection->id());
  exchanges_.erase(connection->id());
  if (closing_) return;
  const auto& peer = connection->remote_peer();
  if (connection->was_established() && peer) {
    emit(ConnectionClosed{*peer, connection->id(), why});
    return;
  }
  if (connection->direction() == detail::Direction::Dialer && connection->expected_peer()) {
    dial_finished(*connection->expected_peer(), why);
  }
}

// ---- Dialling -------------------------------------------------------------------------------

std::shared_ptr<detail::Connection> Swarm::Impl::connection_to(const PeerId& peer) const {
  // Ids rise with creation and the map is ordered, so among several established connections to the
  // peer the earliest created is used.
  for (const auto& [id, connection] : connections_) {
    if (connection->established() && connection->remote_peer() == peer) return connection;
  }
  return nullptr;
}

// Returns false only when the text does not parse; an address already known counts as success and
// keeps its place in the list.
bool Swarm::Impl::add_address(const PeerId& peer, std::string_view multiaddr) {
  auto address = parse_tcp_multiaddr(multiaddr);
  if (!address) return false;
  // The peer part is dropped so that the same address with and without it compares equal.
  address->peer.reset();
  if (!address_book_.contains(peer)) {
    // The book holds what discovery hears from anyone on the network: it stays bounded, the
    // peer added longest ago goes first.
    while (address_book_.size() >= settings_.max_book_peers && !book_order_.empty()) {
      address_book_.erase(book_order_.front());
      book_order_.pop_front();
    }
    book_order_.push_back(peer);
  }
  auto& list = address_book_[peer];
  if (std::find(list.begin(), list.end(), *address) != list.end()) return true;
  // A full list gives up its oldest address.
  if (list.size() >= settings_.max_book_addresses) list.erase(list.begin());
  list.push_back(*address);
  return true;
}

// The callback can run before this returns, for example when no address is known. It then gets
// connection id 0, which no connection has because ids start at 1.
void Swarm::Impl::open_stream(const PeerId& peer, std::string protocol, OpenCallback callback) {
  if (auto connection = connection_to(peer)) {
    open_on(connection, std::move(protocol), std::move(callback));
    return;
  }
  const auto book = address_book_.find(peer);
  if (book == address_book_.end() || book->second.empty()) {
    callback(std::unexpected(StreamFailure{FailureKind::DialFailure, "no address known"}), 0);
    return;
  }
  pending_[peer].push_back({std::move(protocol), std::move(callback)});
  // While a dial is under way, further opens just join the queue and share its outcome.
  if (!dials_.contains(peer)) start_dial(peer);
}

// The dial works on a copy of the addresses, so its `next` index stays valid while the book
// changes.
void Swarm::Impl::start_dial(const PeerId& peer) {
  dials_[peer] = Dial{address_book_[peer], 0, 0, {}};
  dial_more(peer);
}

// Starts connects until max_dial_addresses are running or the list is used up; that setting bounds
// parallel attempts, not their total. With three addresses and a setting of 2, the third starts
// once one of the first two has failed.
void Swarm::Impl::dial_more(const PeerId& peer) {
  auto it = dials_.find(peer);
  if (it == dials_.end()) return;
  Dial& dial = it->second;
  while (dial.running < settings_.max_dial_addresses && dial.next < dial.addresses.size()) {
    const TcpMultiaddr address = dial.addresses[dial.next++];
    // An address met while at a limit counts as failed for this dial and is not tried again by it.
    if (connections_.size() + connecting_ >= settings_.max_connections ||
        in_setup() >= settings_.max_connections_in_setup) {
      dial.errors.push_back(address.to_string() + ": connection limit reached");
      continue;
    }
    ++dial.running;
    ++connecting_;
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    auto timer = std::make_shared<asio::steady_timer>(io_, settings_.setup_timeout);
    // Expiry closes the socket, which makes the connect below complete with an error. Cancelling
    // the timer passes an error code here, so the socket is left alone.
    timer->async_wait([socket](std::error_code ec) {
      if (!ec) socket->close(ec);
    });
    socket->async_connect(endpoint_of(address), [weak = weak_from_this(), socket, timer, peer,
                                                 address](std::error_code ec) {
      timer->cancel();
      auto self = weak.lock();
      if (!self || self->closing_) return;
      // Lowered before make_connection adds the socket to connections_, or it would count twice
      // against the limit.
      --self->connecting_;
      if (ec) {
        self->dial_finished(peer, address.to_string() + ": " + ec.message());
        return;
      }
      if (self->connection_to(peer)) {  // another address won
        std::error_code ignored;
        socket->close(ignored);
        // An empty text frees the slot without recording an error.
        self->dial_finished(peer, "");
        return;
      }
      // dial.running is not lowered here: the attempt keeps its slot through connection set-up,
      // until on_closed reports a failure or on_established drops the dial.
      self->make_connection(std::move(*socket), detail::Direction::Dialer, peer)->start();
    });
  }
  if (dial.running == 0) {
    // The errors are joined before the erase because `dial` refers into the entry. The entry goes
    // before the callbacks run, so a callback that opens again can start a fresh dial.
    auto errors = join(dial.errors);
    dials_.erase(it);
    fail_pending(peer, FailureKind::DialFailure, errors.empty() ? "every dial failed" : errors);
  }
}

void Swarm::Impl::dial_finished(const PeerId& peer, const std::string& error) {
  auto it = dials_.find(peer);
  // No entry means the dial has already ended, through an established connection or by giving up.
  if (it == dials_.end()) return;
  --it->second.running;
  if (!error.empty()) it->second.errors.push_back(error);
  dial_more(peer);
}

// Detaches the queue before calling back, as on_established does, so callbacks may queue new opens
// for the same peer.
void Swarm::Impl::fail_pending(const PeerId& peer, FailureKind kind, const std::string& detail) {
  auto it = pending_.find(peer);
  if (it == pending_.end()) return;
  auto opens = std::move(it->second);
  pending_.erase(it);
  for (auto& open : opens) open.callback(std::unexpected(StreamFailure{kind, detail}), 0);
}

// ---- Streams --------------------------------------------------------------------------------

void Swarm::Impl::set_protocol_handler(std::string protocol, InboundHandler handler) {
  protocols_[std::move(protocol)] = std::move(handler);
}

// Sends the protocol proposal at once, then lets a stream handler feed incoming bytes to the
// negotiator until there is an outcome. The callback receives either the agreed stream or a
// StreamFailure, together with the connection id.
void Swarm::Impl::open_on(const std::shared_ptr<detail::Connection>& connection,
                          std::string protocol, OpenCallback callback) {
  auto stream = connection->open_stream();
  const ConnectionId id = connection->id();
  if (!stream) {
    callback(std::unexpected(StreamFailure{FailureKind::Io, "no stream could be opened"}), id);
    return;
  }
  auto negotiator = std::make_shared<multistream::Negotiator>(
      multistream::Negotiator::dialer(std::move(protocol)));
  auto shared_callback = std::make_shared<OpenCallback>(std::move(callback));
  stream->write(negotiator->initial_output());
  // The handler is stored in the stream, so a strong pointer to it would keep the stream alive
  // through itself.
  const std::weak_ptr<detail::Stream> weak_stream = stream;
  const std::weak_ptr<detail::Connection> weak_connection = connection;
  stream->set_handler([weak_stream, weak_connection, negotiator, shared_callback, id] {
    auto stream = weak_stream.lock();
    if (!stream || !*shared_callback) return;
    // Emptying the shared callback marks the outcome as delivered. The negotiation handler is
    // removed before the callback runs, so a handler the callback installs on the stream is not
    // wiped afterwards.
    auto finish = [&](std::expected<StreamPtr, StreamFailure> result) {
      auto callback = std::move(*shared_callback);
      *shared_callback = nullptr;
      stream->set_handler(nullptr);
      callback(std::move(result), id);
    };
    if (stream->is_reset()) {
      auto c = weak_connection.lock();
      const bool gone = !c || c->closed();
      return finish(std::unexpected(
          StreamFailure{gone ? FailureKind::ConnectionClosed : FailureKind::Io, "stream reset"}));
    }
    std::size_t pos = 0;
    base::Bytes reply;
    const auto status = negotiator->feed(stream->readable(), pos, reply);
    // Consumes just what the negotiator used; data that arrived behind the answer stays readable
    // for the protocol.
    stream->consume(pos);
    switch (status) {
      case multistream::Negotiator::Status::Agreed:
        return finish(stream);
      case multistream::Negotiator::Status::Refused:
        stream->reset();
        return finish(std::unexpected(
            StreamFailure{FailureKind::UnsupportedProtocols, "the peer does not offer it"}));
      case multistream::Negotiator::Status::Violation:
        if (auto c = weak_connection.lock()) c->close("protocol violation: bad multistream");
        return finish(std::unexpected(
            StreamFailure{FailureKind::ConnectionClosed, "bad multistream message"}));
      case multistream::Negotiator::Status::NeedMore:
        // The peer has finished sending, so the missing part of the answer cannot arrive and
        // waiting would not end.
        if (stream->read_closed()) {
          stream->reset();
          return finish(
              std::unexpected(StreamFailure{FailureKind::Io, "stream closed during negotiation"}));
        }
        return;
    }
  });
}

// Answers negotiation on a stream the peer opened, accepting names registered in protocols_ at
// that moment. On agreement the stream goes to the registered handler; a violation or refusal
// closes the whole connection, whereas open_on resets just the stream on a refusal.
void Swarm::Impl::on_inbound_stream(const std::shared_ptr<detail::Connection>& connection,
                                    const StreamPtr& stream) {
  const std::weak_ptr<Impl> weak = weak_from_this();
  auto negotiator = std::make_shared<multistream::Negotiator>(
      multistream::Negotiator::listener([weak](std::string_view protocol) {
        auto self = weak.lock();
        return self && self->protocols_.contains(std::string(protocol));
      }));
  stream->write(negotiator->initial_output());
  const std::weak_ptr<detail::Stream> weak_stream = stream;
  const std::weak_ptr<detail::Connection> weak_connection = connection;
  stream->set_handler([weak, weak_stream, weak_connection, negotiator] {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    auto connection = weak_connection.lock();
    if (!self || !stream || !connection || stream->is_reset()) return;
    std::size_t pos = 0;
    base::Bytes reply;
    const auto status = negotiator->feed(stream->readable(), pos, reply);
    stream->consume(pos);
    // Written before the status is acted on, so the peer sees the negotiation reply ahead of any
    // protocol data from the handler.
    if (!reply.empty()) stream->write(reply);
    switch (status) {
      case multistream::Negotiator::Status::Agreed: {
        stream->set_negotiated();
        // Cleared first, so the protocol's handler can install its own.
        stream->set_handler(nullptr);
        const auto it = self->protocols_.find(negotiator->protocol());
        if (it == self->protocols_.end()) {
          stream->reset();
          return;
        }
        // Copied so that replacing the entry through set_protocol_handler during the call does not
        // destroy the running function.
        auto handler = it->second;
        handler(stream, *connection->remote_peer(), connection->id());
        return;
      }
      case multistream::Negotiator::Status::Violation:
      case multistream::Negotiator::Status::Refused:
        connection->close("protocol violation: bad multistream");
        return;
      case multistream::Negotiator::Status::NeedMore:
        if (stream->read_closed()) stream->reset();
        return;
    }
  });
}

// A refusal leaves the count unchanged, so end_exchange belongs only after a true result.
bool Swarm::Impl::try_begin_exchange(ConnectionId connection) {
  auto& count = exchanges_[connection];
  if (count >= settings_.max_exchanges_per_connection) return false;
  ++count;
  return true;
}

// Tolerates a missing entry, because on_closed discards the count along with the connection.
void Swarm::Impl::end_exchange(ConnectionId connection) {
  auto it = exchanges_.find(connection);
  if (it != exchanges_.end() && it->second > 0) --it->second;
}

// ---- Swarm ----------------------------------------------------------------------------------

Swarm::Swarm(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An asynchronous handler may hold the Impl a little longer than this object; shutdown leaves such
// a handler nothing to do.
Swarm::~Swarm() {
  impl_->shutdown();
}

std::expected<std::unique_ptr<Swarm>, ConnectNodeError> Swarm::create(
    asio::io_context& io, const Ed25519Keypair& identity, SwarmSettings settings,
    EventHandler handler) {
  auto impl = std::make_shared<Impl>(io, identity, settings, std::move(handler));
  // Installed before anything can listen or dial, so the first inbound stream already finds the
  // protocol.
  detail::install_sync_protocol(*impl);
  return std::unique_ptr<Swarm>(new Swarm(std::move(impl)));
}

const PeerId& Swarm::local_peer_id() const {
  return impl_->local_peer_id_;
}

std::expected<void, ConnectNodeError> Swarm::listen(std::string_view multiaddr) {
  return impl_->listen(multiaddr);
}

std::vector<std::string> Swarm::listen_addresses() const {
  return impl_->listen_addresses_;
}

bool Swarm::add_address(const PeerId& peer, std::string_view multiaddr) {
  return impl_->add_address(peer, multiaddr);
}

// Strips the peer part as add_address does, so that equal addresses match. Removing the last
// address also takes the peer out of book_order_, which must name the same peers as the book for
// eviction to work.
void Swarm::remove_address(const PeerId& peer, std::string_view multiaddr) {
  auto address = parse_tcp_multiaddr(multiaddr);
  auto it = impl_->address_book_.find(peer);
  if (!address || it == impl_->address_book_.end()) return;
  address->peer.reset();
  std::erase(it->second, *address);
  if (it->second.empty()) {
    impl_->address_book_.erase(it);
    std::erase(impl_->book_order_, peer);
  }
}

// Changes the book alone: open connections and a dial already running carry on.
void Swarm::remove_peer(const PeerId& peer) {
  impl_->address_book_.erase(peer);
  std::erase(impl_->book_order_, peer);
}

RequestId Swarm::send_request(const PeerId& peer, const DirectPayloadRequest& request) {
  return detail::start_sync_request(*impl_, peer, request);
}

// Takes the token out of the channel, so one channel can yield at most one answer; an empty
// channel gives false.
bool Swarm::send_response(ResponseChannel channel, const DirectPayloadResponse& response) {
  auto token = std::move(channel.exchange_);
  if (!token) return false;
  return detail::answer_sync_request(*impl_, token, response);
}

// True only for an established connection, while connection_count also includes those still in
// set-up.
bool Swarm::is_connected(const PeerId& peer) const {
  return impl_->connection_to(peer) != nullptr;
}

std::size_t Swarm::connection_count() const {
  return impl_->connections_.size();
}

ResponseChannel::~ResponseChannel() = default;

}  // namespace tavrix::connect
