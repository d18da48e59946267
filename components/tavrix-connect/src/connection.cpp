/*
 * Drives one TCP connection from protocol negotiation through the Noise handshake to an open yamux
 * session that carries many streams. Input collects in raw_, is decrypted into plain_ and is then
 * cut into yamux frames; state_ decides which step reads it. Output goes from the streams' chunks
 * through pump() into queued_, is sealed as Noise messages, and flush() hands it to one socket
 * write at a time. Receive credit is returned as readers consume data. Nothing here takes a lock,
 * so calls must not overlap across threads.
 */
#include "connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tavrix::connect::detail {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kSmallChunk = 16 * 1024;
constexpr std::size_t kOutputHighWater = 512 * 1024;
// Data frames we send: four with their headers fill one Noise message, so no frame spans two
// messages and the receiver never has to join the pieces of one.
constexpr std::size_t kSendFrameData =
    std::min(yamux::kMaxFrameData, (noise::kMaxPlaintext - 4 * yamux::kHeaderSize) / 4);
constexpr std::uint64_t kMaxSendWindow = 0xffffffffULL;

}  // namespace

// ---- Stream -------------------------------------------------------------------------------

Stream::Stream(const std::shared_ptr<Connection>& connection, std::uint32_t id, bool outbound,
               std::uint32_t window)
    : connection_(connection),
      id_(id),
      outbound_(outbound),
      receive_window_(window),
      send_window_(yamux::kInitialWindow) {}

void Stream::consume(std::size_t n) {
  n = std::min(n, buffer_.size() - read_pos_);
  read_pos_ += n;
  if (read_pos_ == buffer_.size()) {
    buffer_.clear();
    read_pos_ = 0;
  } else if (read_pos_ > 64 * 1024 && read_pos_ * 2 > buffer_.size()) {
    // Moves the rest only when more than half has been read, so the bytes moved are fewer than the
    // bytes dropped. With 200 KiB buffered, 90 KiB read moves nothing, while 110 KiB read moves
    // the last 90.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
    read_pos_ = 0;
  }
  auto connection = connection_.lock();
  // forget_stream() has already taken a detached stream's bytes out of unread_; subtracting here
  // as well would count them twice.
  if (!connection || detached_ || reset_) return;
  connection->unread_ -= n;
  credit_ += static_cast<std::uint32_t>(n);
  connection->give_credit(*this);
  connection->release_held_credit();
}

// Queues a copy of the data; true means accepted, not sent. After close_write() or a reset, or
// once the connection is gone, nothing is accepted.
bool Stream::write(base::ByteView data) {
  auto connection = connection_.lock();
  if (!connection || reset_ || fin_pending_ || write_closed_) return false;
  if (data.empty()) return true;
  // Small writes share the last chunk; large ones get their own, so no byte is copied twice.
  if (!send_chunks_.empty() && send_chunks_.back().size() + data.size() <= kSmallChunk) {
    send_chunks_.back().insert(send_chunks_.back().end(), data.begin(), data.end());
  } else {
    send_chunks_.emplace_back(data.begin(), data.end());
  }
  unsent_ += data.size();
  connection->mark_ready(shared_from_this());
  return true;
}

void Stream::close_write() {
  auto connection = connection_.lock();
  if (!connection || reset_ || fin_pending_ || write_closed_) return;
  fin_pending_ = true;
  connection->mark_ready(shared_from_this());
}

// Abandons the stream in both directions. The RST is sent only while the connection is open, and
// forget_stream() then drops the id, so late frames for it are ignored.
void Stream::reset() {
  if (reset_) return;
  reset_ = true;
  handler_ = nullptr;
  auto connection = connection_.lock();
  if (!connection || connection->closed()) return;
  connection->send_control(yamux::Type::WindowUpdate, yamux::kRst, id_, 0);
  connection->forget_stream(id_);
}

// Frees a slot under the limit on inbound streams still negotiating. The flag guards the count, so
// a repeat call or a later forget_stream() does not lower it twice.
void Stream::set_negotiated() {
  if (!negotiating_) return;
  negotiating_ = false;
  if (auto connection = connection_.lock()) --connection->negotiating_inbound_;
}

// ---- Connection: set-up -------------------------------------------------------------------

Connection::Connection(asio::ip::tcp::socket socket, Direction direction,
                       std::shared_ptr<const Ed25519Keypair> identity,
                       std::optional<PeerId> expected_peer, ConnectionLimits limits,
                       Callbacks callbacks, std::uint64_t id)
    : socket_(std::move(socket)),
      direction_(direction),
      identity_(std::move(identity)),
      expected_peer_(std::move(expected_peer)),
      limits_(limits),
      callbacks_(std::move(callbacks)),
      id_(id),
      setup_timer_(socket_.get_executor()),
      idle_timer_(socket_.get_executor()),
      next_stream_id_(direction == Direction::Dialer ? 1 : 2) {
  std::error_code ec;
  const auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_address_ =
        fmt::format("/ip4/{}/tcp/{}", endpoint.address().to_string(), endpoint.port());
  }
}

// Call once, on an object already owned by a shared_ptr, since the timer and the read take
// references to it. The set-up timer covers all the stages up to become_open().
void Connection::start() {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  setup_timer_.expires_after(limits_.setup_timeout);
  setup_timer_.async_wait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock(); self && !self->established()) self->close("set-up timed out");
  });
  if (direction_ == Direction::Dialer) {
    negotiator_ = multistream::Negotiator::dialer("/noise");
  } else {
    negotiator_ =
        multistream::Negotiator::listener([](std::string_view p) { return p == "/noise"; });
  }
  write_raw(negotiator_->initial_output());
  read_more();
}

// Ends the connection once; later calls return at once. state_ changes first, so anything the
// callbacks below try to send or open is refused. Streams not yet reset are marked and told, then
// on_closed runs last.
void Connection::close(const std::string& reason) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  setup_timer_.cancel();
  idle_timer_.cancel();
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  auto self = shared_from_this();
  // Taken out of the member first, because a notified stream may call back into this connection
  // while the loop runs.
  auto streams = std::move(streams_);
  streams_.clear();
  ready_.clear();
  held_credit_.clear();
  for (auto& [id, stream] : streams) {
    if (stream->reset_) continue;
    stream->reset_ = true;
    stream->notify();
  }
  if (callbacks_.on_closed) callbacks_.on_closed(self, reason);
}

void Connection::violation(const std::string& what) {
  // GoAway is a yamux frame, so it is sent only once yamux runs; failures in earlier stages just
  // close.
  if (state_ == State::Open) {
    send_control(yamux::Type::GoAway, 0, 0, yamux::kGoAwayProtocolError);
  }
  close("protocol violation: " + what);
}

// ---- Reading --------------------------------------------------------------------------------

void Connection::read_more() {
  if (state_ == State::Closed) return;
  // Drops consumed bytes and brings an unfinished frame to the front. This must happen before the
  // read starts, as asio then writes straight into raw_ and the buffer must not move.
  if (raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  } else if (raw_pos_ > 0) {
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_));
    raw_pos_ = 0;
  }
  const std::size_t at = raw_.size();
  raw_.resize(at + kReadChunk);
  socket_.async_read_some(
      asio::buffer(raw_.data() + at, kReadChunk),
      [self = shared_from_this(), at](std::error_code error, std::size_t n) {
        if (self->state_ == State::Closed) return;
        self->raw_.resize(at + n);
        if (error) {
          self->close(error == asio::error::eof ? "closed by the peer" : error.message());
          return;
        }
        self->process_input();
        self->read_more();
      });
}

// Runs stages until one needs more bytes or the connection closes. One read can hold the end of a
// stage and the start of the next, such as the last negotiation line followed by a handshake
// message, so the loop looks at state_ again after each step.
void Connection::process_input() {
  while (true) {
    switch (state_) {
      case State::Negotiating:
        if (!step_negotiation()) return;
        break;
      case State::Handshake:
        if (!step_handshake()) return;
        break;
      case State::MuxerNegotiating:
        if (!decrypt_frames() || !step_muxer_negotiation()) return;
        break;
      case State::Open:
        if (!decrypt_frames()) return;
        process_yamux();
        return;
      case State::Closed:
        return;
    }
  }
}

// True only on agreement, after which the negotiator is dropped. False means either wait for more
// input, with the connection still open, or that it has been closed here.
bool Connection::negotiation_agreed(multistream::Negotiator::Status status,
                                    std::string_view protocol) {
  switch (status) {
    case multistream::Negotiator::Status::NeedMore:
      return false;
    case multistream::Negotiator::Status::Refused:
      close(fmt::format("the peer does not speak {}", protocol));
      return false;
    case multistream::Negotiator::Status::Violation:
      violation("bad multistream message");
      return false;
    case multistream::Negotiator::Status::Agreed:
      break;
  }
  negotiator_.reset();
  return true;
}

bool Connection::step_negotiation() {
  base::Bytes reply;
  const auto status = negotiator_->feed(raw_, raw_pos_, reply);
  if (!reply.empty()) write_raw(reply);
  if (!negotiation_agreed(status, "Noise")) return false;
  // This key lives for one connection; step_handshake() binds it to identity_ through the signed
  // payload.
  auto static_key = noise::X25519Keypair::generate();
  if (!static_key) {
    close(static_key.error().message());
    return false;
  }
  const auto role =
      direction_ == Direction::Dialer ? noise::Role::Initiator : noise::Role::Responder;
  auto handshake = noise::HandshakeState::create(role, std::move(*static_key), {});
  if (!handshake) {
    close(handshake.error().message());
    return false;
  }
  handshake_.emplace(std::move(*handshake));
  state_ = State::Handshake;
  if (role == noise::Role::Initiator) {
    auto message = handshake_->write_message({});
    if (!message) {
      close(message.error().message());
      return false;
    }
    write_handshake_message(*message);
  }
  return true;
}

bool Connection::step_handshake() {
  // Each message has a two-byte big-endian length in front: 01 20 announces 288 bytes. Nothing is
  // consumed until the whole message is there.
  if (raw_.size() - raw_pos_ < 2) return false;
  const std::size_t length = (std::size_t{raw_[raw_pos_]} << 8) | raw_[raw_pos_ + 1];
  if (raw_.size() - raw_pos_ - 2 < length) return false;
  const auto message = base::ByteView(raw_).subspan(raw_pos_ + 2, length);
  raw_pos_ += 2 + length;
  auto payload = handshake_->read_message(message);
  if (!payload) {
    violation("bad Noise handshake message");
    return false;
  }
  // The dialer reads only message 2, which carries the listener's identity, and checks it before
  // sending its own. The listener reads message 1, which has none, then message 3, which finishes
  // the handshake and carries the dialer's.
  const bool carries_identity = direction_ == Direction::Dialer || handshake_->finished();
  if (carries_identity && !verify_remote(*payload)) return false;
  if (!handshake_->finished()) {  // our turn: message 2 or 3 with our identity
    auto ours = noise::make_payload(*identity_, handshake_->local_static().public_key(),
                                    {std::string(yamux::kProtocol)});
    base::Result<base::Bytes> reply = std::unexpected(base::Error(base::ErrorKind::Crypto, ""));
    if (ours) {
      reply = handshake_->write_message(noise::encode_payload(*ours));
    } else {
      reply = std::unexpected(ours.error());
    }
    if (!reply) {
      close(reply.error().message());
      return false;
    }
    write_handshake_message(*reply);
  }
  if (handshake_->finished()) complete_handshake();
  return state_ != State::Closed;
}

// Checks that the payload's signature covers the static key used in this handshake, and takes the
// peer id from the key that signed. Without expected_peer_ any valid identity is accepted; with
// it, another identity closes the connection but does not count as a protocol violation.
bool Connection::verify_remote(base::ByteView payload_bytes) {
  const auto payload = noise::decode_payload(payload_bytes);
  const auto& remote_static = handshake_->remote_static();
  if (!payload || !remote_static) {
    violation("bad Noise handshake payload");
    return false;
  }
  const auto key = noise::verify_payload(*payload, *remote_static);
  if (!key) {
    violation("bad identity signature or key");
    return false;
  }
  remote_peer_ = PeerId::from_public_key(*key);
  remote_muxers_ = payload->stream_muxers;
  if (expected_peer_ && *expected_peer_ != *remote_peer_) {
    close("the peer authenticated as " + remote_peer_->to_base58());
    return false;
  }
  return true;
}

void Connection::complete_handshake() {
  auto ciphers = handshake_->split();
  if (!ciphers) {
    close(ciphers.error().message());
    return;
  }
  // The first cipher is used for sending in either role, so split() has to order the pair from our
  // side.
  send_cipher_ = std::move(ciphers->first);
  receive_cipher_ = std::move(ciphers->second);
  handshake_.reset();
  const bool remote_yamux = std::find(remote_muxers_.begin(), remote_muxers_.end(),
                                      yamux::kProtocol) != remote_muxers_.end();
  // Three outcomes: yamux in the peer's list opens the session at once, a list without it ends the
  // connection, and an empty list leads to multistream negotiation inside Noise.
  if (remote_yamux) {
    become_open();
    return;
  }
  if (!remote_muxers_.empty()) {
    close("no stream muxer in common");
    return;
  }
  state_ = State::MuxerNegotiating;
  if (direction_ == Direction::Dialer) {
    negotiator_ = multistream::Negotiator::dialer(std::string(yamux::kProtocol));
  } else {
    negotiator_ =
        multistream::Negotiator::listener([](std::string_view p) { return p == yamux::kProtocol; });
  }
  append_plain(negotiator_->initial_output());
  flush();
}

bool Connection::decrypt_frames() {
  // Frames must be decrypted once and in order, because each Noise cipher counts its messages in
  // the nonce. An incomplete frame stays in raw_ for the next read.
  while (raw_.size() - raw_pos_ >= 2) {
    const std::size_t length = (std::size_t{raw_[raw_pos_]} << 8) | raw_[raw_pos_ + 1];
    if (raw_.size() - raw_pos_ - 2 < length) break;
    // Checked before the subtraction below, which would wrap for a shorter frame.
    if (length < noise::kTagSize) {
      violation("Noise frame shorter than its tag");
      return false;
    }
    const std::size_t at = plain_.size();
    plain_.resize(at + length - noise::kTagSize);
    const auto sealed = base::ByteView(raw_).subspan(raw_pos_ + 2, length);
    if (!receive_cipher_.decrypt({}, sealed, std::span(plain_).subspan(at))) {
      violation("bad Noise tag");
      return false;
    }
    raw_pos_ += 2 + length;
  }
  return true;
}

bool Connection::step_muxer_negotiation() {
  base::Bytes reply;
  const auto status = negotiator_->feed(plain_, plain_pos_, reply);
  append_plain(reply);
  flush();
  if (!negotiation_agreed(status, "yamux")) return false;
  become_open();
  return state_ == State::Open;
}

void Connection::become_open() {
  // Set before the callback, so that it can open streams; update_idle_timer() also does nothing in
  // another state.
  state_ = State::Open;
  was_established_ = true;
  setup_timer_.cancel();
  update_idle_timer();
  if (callbacks_.on_established) callbacks_.on_established(shared_from_this());
}

// ---- yamux ----------------------------------------------------------------------------------

void Connection::process_yamux() {
  auto self = shared_from_this();
  while (state_ == State::Open && plain_.size() - plain_pos_ >= yamux::kHeaderSize) {
    const auto header = yamux::read_header(plain_.data() + plain_pos_);
    if (header.version != 0) return violation("bad yamux version");
    if (header.type > static_cast<std::uint8_t>(yamux::Type::GoAway)) {
      return violation("unknown yamux frame type");
    }
    // Only Data frames have a body; for the other types, header.length is a plain value, such as
    // window credit or a ping number.
    std::size_t body = 0;
    if (header.type == static_cast<std::uint8_t>(yamux::Type::Data)) {
      // Never wait for (or buffer) more than any window allows.
      if (header.length > limits_.receive_window) return violation("data beyond its window");
      body = header.length;
    }
    if (plain_.size() - plain_pos_ - yamux::kHeaderSize < body) break;
    const auto data = base::ByteView(plain_).subspan(plain_pos_ + yamux::kHeaderSize, body);
    if (!handle_frame(header, data)) return;
    plain_pos_ += yamux::kHeaderSize + body;
  }
  if (plain_pos_ == plain_.size()) {
    plain_.clear();
    plain_pos_ = 0;
  } else if (plain_pos_ > 0) {
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_));
    plain_pos_ = 0;
  }
}

bool Connection::handle_frame(const yamux::Header& header, base::ByteView body) {
  switch (static_cast<yamux::Type>(header.type)) {
    case yamux::Type::Ping:
      if (header.flags & yamux::kSyn) {
        send_control(yamux::Type::Ping, yamux::kAck, 0, header.length);
      }
      return true;
    case yamux::Type::GoAway:
      close("the peer went away");
      return false;
    default:
      return handle_stream_frame(header, body);
  }
}

bool Connection::handle_stream_frame(const yamux::Header& header, base::ByteView body) {
  const bool is_data = header.type == static_cast<std::uint8_t>(yamux::Type::Data);
  std::shared_ptr<Stream> stream;
  if (header.flags & yamux::kSyn) {
    // Dialers open odd ids and listeners even ones. On a listener, id 3 is valid, and after it 5
    // is too, but 3 again or 1 is a violation.
    const bool remote_parity = (header.stream_id % 2 == 1) == (direction_ == Direction::Listener);
    if (header.stream_id == 0 || !remote_parity || header.stream_id <= last_remote_id_) {
      violation("reused or invalid stream id");
      return false;
    }
    last_remote_id_ = header.stream_id;
    // A refused stream is reset, and the connection goes on. Its id is already in last_remote_id_,
    // so it cannot be used again, and its later frames find no stream and are dropped.
    if (streams_.size() >= limits_.max_streams ||
        negotiating_inbound_ >= limits_.max_negotiating_inbound) {
      send_control(yamux::Type::WindowUpdate, yamux::kRst, header.stream_id, 0);
      return true;
    }
    stream = std::make_shared<Stream>(shared_from_this(), header.stream_id, false,
                                      limits_.receive_window);
    stream->negotiating_ = true;
    ++negotiating_inbound_;
    streams_[header.stream_id] = stream;
    update_idle_timer();
    send_control(yamux::Type::WindowUpdate, yamux::kAck, header.stream_id, 0);
    if (callbacks_.on_inbound_stream) callbacks_.on_inbound_stream(stream);
    // The callback may close the connection or reset the stream, so both are checked before the
    // body is used.
    if (state_ != State::Open) return false;
  } else {
    const auto it = streams_.find(header.stream_id);
    if (it == streams_.end()) return true;  // a stream already gone: late frames are dropped
    stream = it->second;
  }
  if (stream->reset_) return true;
  if (is_data) {
    // The window shrinks with each arrival and grows only through give_credit(): with 100 left, 60
    // bytes leave 40, and a further 50 break the rule.
    if (body.size() > stream->receive_window_) {
      violation("data beyond its window");
      return false;
    }
    if (stream->read_closed_ && !body.empty()) {
      violation("data after FIN");
      return false;
    }
    stream->receive_window_ -= static_cast<std::uint32_t>(body.size());
    stream->buffer_.insert(stream->buffer_.end(), body.begin(), body.end());
    unread_ += body.size();
  } else {
    stream->send_window_ = std::min(kMaxSendWindow, stream->send_window_ + header.length);
    if (stream->unsent() > 0 || stream->fin_pending_) mark_ready(stream);
  }
  if (header.flags & yamux::kRst) {
    stream->reset_ = true;
    forget_stream(stream->id_);
    stream->notify();
    return state_ == State::Open;
  }
  if (header.flags & yamux::kFin) stream->read_closed_ = true;
  if (!body.empty() || (header.flags & yamux::kFin)) stream->notify();
  // The handler may have reset the stream or ended its writing, so the flags are read after it. A
  // second forget_stream() for the same id does nothing.
  if (stream->read_closed_ && stream->write_closed_ && !stream->reset_) forget_stream(stream->id_);
  return state_ == State::Open;
}

std::shared_ptr<Stream> Connection::open_stream() {
  // The last id test stops the += 2 below from wrapping: ids up to 0xfffffffd are handed out, then
  // only nullptr.
  if (state_ != State::Open || streams_.size() >= limits_.max_streams ||
      next_stream_id_ > 0xfffffffdU) {
    return nullptr;
  }
  const std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto stream = std::make_shared<Stream>(shared_from_this(), id, true, limits_.receive_window);
  streams_[id] = stream;
  update_idle_timer();
  send_control(yamux::Type::WindowUpdate, yamux::kSyn, id, 0);
  return stream;
}

void Connection::forget_stream(std::uint32_t id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& stream = *it->second;
  if (stream.negotiating_) {
    stream.negotiating_ = false;
    --negotiating_inbound_;
  }
  // Its unread bytes stay with whoever holds the stream, outside the connection's count.
  unread_ -= stream.buffer_.size() - stream.read_pos_;
  // Must come before erase(), which may destroy the stream if the map held the last reference.
  // From here consume() leaves the connection's counts alone.
  stream.detached_ = true;
  streams_.erase(it);
  update_idle_timer();
}

void Connection::update_idle_timer() {
  if (state_ != State::Open) return;
  if (!streams_.empty()) {
    idle_timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the earlier wait. The handler still checks streams_, since a wait
  // that has already fired cannot be cancelled.
  idle_timer_.expires_after(limits_.idle_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock(); self && self->streams_.empty()) self->close("idle");
  });
}

void Connection::give_credit(Stream& stream) {
  // Waits for half a window, so small reads do not each cost a frame: with a 256 KiB window, an
  // update goes out after 128 KiB have been consumed.
  if (stream.credit_ < limits_.receive_window / 2 || state_ != State::Open) return;
  if (unread_ > limits_.max_unread) {
    if (!stream.credit_held_) {
      stream.credit_held_ = true;
      held_credit_.push_back(stream.weak_from_this());
    }
    return;
  }
  // Unread bytes, credit_ and receive_window_ of an attached stream together equal its starting
  // window; this only moves credit from one to the other.
  stream.receive_window_ += stream.credit_;
  send_control(yamux::Type::WindowUpdate, 0, stream.id_, stream.credit_);
  stream.credit_ = 0;
}

void Connection::release_held_credit() {
  if (held_credit_.empty() || unread_ > limits_.max_unread) return;
  auto held = std::move(held_credit_);
  held_credit_.clear();
  for (auto& weak : held) {
    if (auto stream = weak.lock(); stream && !stream->reset_) {
      stream->credit_held_ = false;
      give_credit(*stream);
    }
  }
}

// ---- Writing --------------------------------------------------------------------------------

void Connection::write_raw(base::ByteView bytes) {
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  flush();
}

void Connection::append_plain(base::ByteView bytes) {
  while (!bytes.empty() && state_ != State::Closed) {
    // open_message_ is the offset in queued_ of a message still taking plaintext. Two bytes are
    // reserved there for the length, which is known only when it is sealed.
    if (open_message_ == kNoMessage) {
      open_message_ = queued_.size();
      queued_.resize(queued_.size() + 2);
    }
    const std::size_t room = noise::kMaxPlaintext - (queued_.size() - open_message_ - 2);
    const std::size_t take = std::min(room, bytes.size());
    // resize() leaves the new bytes uninitialised and memcpy copies them in one pass (insert()
    // would construct them one by one through the allocator).
    const std::size_t at = queued_.size();
    queued_.resize(at + take);
    std::memcpy(queued_.data() + at, bytes.data(), take);
    bytes = bytes.subspan(take);
    // Sealing a full message here keeps room above zero in the next round, so the loop advances.
    if (take == room) seal_open_message();
  }
}

bool Connection::seal_open_message() {
  if (open_message_ == kNoMessage) return state_ != State::Closed;
  const std::size_t at = open_message_ + 2;
  const std::size_t n = queued_.size() - at;
  open_message_ = kNoMessage;
  if (n == 0) {
    queued_.resize(at - 2);
    return true;
  }
  // The length counts the tag: 1000 bytes of plaintext with a 16-byte tag give 1016, written 03
  // F8.
  queued_[at - 2] = static_cast<std::uint8_t>((n + noise::kTagSize) >> 8);
  queued_[at - 1] = static_cast<std::uint8_t>(n + noise::kTagSize);
  queued_.resize(at + n + noise::kTagSize);
  // Sealed in place: the cipher reads each block before writing it back.
  const std::span<std::uint8_t> message = std::span(queued_).subspan(at);
  if (!send_cipher_.encrypt_into({}, message.first(n), message)) {
    close("encryption failed");
    return false;
  }
  return true;
}

void Connection::write_handshake_message(base::ByteView message) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(message.size() >> 8),
                                  static_cast<std::uint8_t>(message.size())};
  queued_.insert(queued_.end(), std::begin(length), std::end(length));
  write_raw(message);
}

void Connection::send_control(yamux::Type type, std::uint16_t flags, std::uint32_t stream_id,
                              std::uint32_t length) {
  if (state_ != State::Open) return;
  append_plain(yamux::encode_header(type, flags, stream_id, length));
  flush();
}

void Connection::mark_ready(const std::shared_ptr<Stream>& stream) {
  if (!stream->queued_) {
    stream->queued_ = true;
    ready_.push_back(stream);
  }
  pump();
  flush();
}

void Connection::pump() {
  if (state_ != State::Open) return;
  std::vector<std::shared_ptr<Stream>> drained;
  // Takes streams in turn, one frame each, so a large writer cannot hold up the others. At the
  // high-water mark the rest stay in ready_ until a write completes.
  while (!ready_.empty() && queued_.size() < kOutputHighWater) {
    auto stream = ready_.front().lock();
    ready_.pop_front();
    if (!stream) continue;
    stream->queued_ = false;
    if (stream->reset_ || stream->write_closed_) continue;
    const std::size_t n =
        std::min<std::uint64_t>({stream->unsent(), stream->send_window_, kSendFrameData});
    // FIN goes out only when this turn sends all that is left: with 5 bytes unsent and a window of
    // 3, n is 3 and FIN waits.
    const bool fin = n == stream->unsent() && stream->fin_pending_;
    if (n == 0 && !fin) continue;  // queued again by the next window update
    if (n > 0) {
      // A frame that no longer fits the open message starts the next one.
      if (open_message_ != kNoMessage &&
          queued_.size() - open_message_ - 2 + yamux::kHeaderSize + n > noise::kMaxPlaintext &&
          !seal_open_message()) {
        return;
      }
      append_plain(
          yamux::encode_header(yamux::Type::Data, 0, stream->id_, static_cast<std::uint32_t>(n)));
      // One frame can draw on several chunks; send_front_ marks how much of the first has already
      // gone.
      for (std::size_t left = n; left > 0;) {
        auto& chunk = stream->send_chunks_.front();
        const std::size_t take = std::min(left, chunk.size() - stream->send_front_);
        append_plain(base::ByteView(chunk).subspan(stream->send_front_, take));
        stream->send_front_ += take;
        left -= take;
        if (stream->send_front_ == chunk.size()) {
          stream->send_chunks_.pop_front();
          stream->send_front_ = 0;
        }
      }
      stream->unsent_ -= n;
      stream->send_window_ -= n;
    }
    if (fin) {
      // FIN travels in a frame of its own, as other yamux implementations send it: js-libp2p
      // loses the data of a frame that also carries FIN.
      append_plain(yamux::encode_header(yamux::Type::WindowUpdate, yamux::kFin, stream->id_, 0));
      stream->fin_pending_ = false;
      stream->write_closed_ = true;
    }
    if (stream->unsent() > 0) {
      // If its window is now used up, the next turn yields n == 0 and drops it until more credit
      // arrives.
      stream->queued_ = true;
      ready_.push_back(stream);
    } else {
      drained.push_back(stream);
    }
  }
  for (auto& stream : drained) {
    if (stream->write_closed_ && stream->read_closed_ && !stream->reset_) {
      forget_stream(stream->id_);
    }
  }
  if (drained.empty()) return;
  // Writers hear about the drain from a fresh task, never from inside their own write().
  asio::post(socket_.get_executor(), [drained = std::move(drained)] {
    for (const auto& stream : drained) {
      if (!stream->reset_) stream->notify();
    }
  });
}

void Connection::flush() {
  if (writing_ || state_ == State::Closed) return;
  // Messages are sealed only when a write can start, so small frames made during a write share one
  // Noise message.
  if (!seal_open_message() || queued_.empty()) return;
  // pump() holds back stream data, but control replies are added without that limit, so a peer
  // that keeps sending without reading ends here.
  if (queued_.size() > limits_.max_unsent) {
    close("the peer reads nothing");
    return;
  }
  // asio refers to sending_ until the write ends, so new output collects in queued_ and leaves it
  // alone.
  std::swap(sending_, queued_);
  queued_.clear();
  writing_ = true;
  asio::async_write(socket_, asio::buffer(sending_),
                    [self = shared_from_this()](std::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->sending_.clear();
                      if (self->state_ == State::Closed) return;
                      if (error) {
                        self->close(error.message());
                        return;
                      }
                      self->pump();
                      self->flush();
                    });
}

}  // namespace tavrix::connect::detail
