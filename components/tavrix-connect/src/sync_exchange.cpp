// The sync protocol's request-response exchanges: one exchange per stream, the request then
// FIN, the response read to the end within its limit, a time-out on each side.
#include <fmt/format.h>

#include "swarm_impl.hpp"

namespace tavrix::connect::detail {
namespace {

using StreamPtr = std::shared_ptr<Stream>;

// Collects a stream's data up to `limit` bytes. Done at the stream's end, or at the limit (the
// rest is never read).
struct LimitedRead {
  // At most limit bytes: take() adds no more than the room left, so limit minus data.size() cannot
  // wrap below zero.
  base::Bytes data;
  std::uint64_t limit;

  // True once the message is complete (or cut at the limit).
  bool take(Stream& stream) {
    // Called again for each stream event, it appends what is readable and tells whether the
    // message is finished. With limit 10, 8 bytes held and 5 readable, room is 2, so 2 bytes are
    // added and the result is true.
    const auto readable = stream.readable();
    const std::size_t room = static_cast<std::size_t>(limit - data.size());
    const std::size_t n = std::min(room, readable.size());
    data.insert(data.end(), readable.begin(), readable.begin() + static_cast<std::ptrdiff_t>(n));
    // Consumes all that was readable, not just the n bytes kept, so what lies beyond the limit is
    // dropped.
    stream.consume(readable.size());
    return data.size() >= limit || stream.read_closed();
  }
};

// Tells the two reasons for a reset apart: a missing or closed connection gives ConnectionClosed,
// while a stream reset on a live connection gives Io.
FailureKind reset_kind(const Stream& stream) {
  auto connection = stream.connection();
  return !connection || connection->closed() ? FailureKind::ConnectionClosed : FailureKind::Io;
}

// One request of ours, from opening the stream to its single closing event. The pending timer wait
// holds a strong reference and the stream's handler only a weak one, so the exchange lives until
// finish() cancels the timer.
struct Outbound : std::enable_shared_from_this<Outbound> {
  std::weak_ptr<Swarm::Impl> swarm;
  RequestId id = 0;
  PeerId peer;
  base::Bytes request;
  LimitedRead response;
  StreamPtr stream;
  ConnectionId connection = 0;
  // Set only after try_begin_exchange succeeded, so finish() gives back a slot only when one was
  // taken.
  bool counted = false;
  bool done = false;
  asio::steady_timer timer;

  Outbound(Swarm::Impl& owner, RequestId request_id, PeerId to, base::Bytes bytes)
      : swarm(owner.weak_from_this()),
        id(request_id),
        peer(std::move(to)),
        request(std::move(bytes)),
        response{{}, owner.settings_.codec.response_limit},
        timer(owner.io_) {}

  // The single way out for answer, failure and time-out. The first caller sets done and later ones
  // return at once, so no second event is emitted and no slot is given back twice.
  void finish(std::optional<SwarmEvent> event) {
    if (done) return;
    done = true;
    timer.cancel();
    if (stream) {
      stream->set_handler(nullptr);
      // A stream that has ended in both directions is left alone; one with a response still coming
      // or request bytes still unsent is reset.
      if (!stream->read_closed() || stream->unsent() > 0) stream->reset();
    }
    auto owner = swarm.lock();
    if (!owner) return;
    // The slot is given back before the event goes out, so code reacting to the event finds it
    // free.
    if (counted) owner->end_exchange(connection);
    if (event) owner->emit(std::move(*event));
  }
  void fail(FailureKind kind, std::string detail) {
    finish(OutboundFailure{peer, id, kind, std::move(detail)});
  }

  // The reset check comes before reading, so a partly received response ends as a failure and is
  // not decoded. A response cut at the limit does go to the decoder as it is.
  void on_stream_event() {
    if (done) return;
    if (stream->is_reset()) return fail(reset_kind(*stream), "stream reset");
    if (!response.take(*stream)) return;
    auto decoded = SyncCodec::decode_response(response.data);
    if (!decoded) return fail(FailureKind::Io, decoded.error().message());
    finish(InboundResponse{peer, connection, id, std::move(*decoded)});
  }
};

// The reply handle's inside: answering once, or ResponseOmission when dropped unanswered.
struct Inbound;
// Travels inside the ResponseChannel as a shared_ptr<void>. Its destructor runs when the last copy
// goes, which is how a forgotten request is noticed.
struct ReplyToken {
  std::shared_ptr<Inbound> exchange;
  bool used = false;
  ~ReplyToken();
};

// One request from a peer. What keeps it alive changes with its phase: the stream's handler while
// the request is read, the reply token while an answer is awaited, and the stream's handler again
// while the answer is sent.
struct Inbound : std::enable_shared_from_this<Inbound> {
  std::weak_ptr<Swarm::Impl> swarm;
  RequestId id = 0;
  PeerId peer;
  ConnectionId connection = 0;
  StreamPtr stream;
  LimitedRead request;
  // While this is set and answered is not, stream events other than a reset are ignored.
  bool request_done = false;
  bool answered = false;
  bool done = false;
  asio::steady_timer timer;

  Inbound(Swarm::Impl& owner, RequestId request_id, PeerId from, ConnectionId on, StreamPtr s)
      : swarm(owner.weak_from_this()),
        id(request_id),
        peer(std::move(from)),
        connection(on),
        stream(std::move(s)),
        request{{}, owner.settings_.codec.request_limit},
        timer(owner.io_) {}

  // Gives the slot back without a flag like Outbound's counted, because an Inbound is created only
  // after try_begin_exchange succeeded.
  void finish(std::optional<SwarmEvent> event) {
    if (done) return;
    done = true;
    timer.cancel();
    stream->set_handler(nullptr);
    // After ResponseSent the stream ends by the FIN from answer(); every failure resets it so the
    // peer need not wait.
    if (event && !std::holds_alternative<ResponseSent>(*event)) stream->reset();
    auto owner = swarm.lock();
    if (!owner) return;
    owner->end_exchange(connection);
    if (event) owner->emit(std::move(*event));
  }
  void fail(FailureKind kind, std::string detail) {
    finish(InboundFailure{peer, connection, id, kind, std::move(detail)});
  }

  // Runs in three phases: collect the request, wait for the reply, then watch the answer drain.
  // The exchange counts as answered only when unsent() reaches 0, not when answer() returns.
  void on_stream_event() {
    if (done) return;
    if (stream->is_reset()) return fail(reset_kind(*stream), "stream reset");
    if (answered) {
      if (stream->unsent() == 0) finish(ResponseSent{peer, connection, id});
      return;
    }
    if (request_done) return;
    if (!request.take(*stream)) return;
    request_done = true;
    // From here the reply handle keeps the exchange alive; the stream only reports a reset.
    stream->set_handler([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_stream_event();
    });
    auto decoded = SyncCodec::decode_request(request.data);
    // Frees the raw request, since the wait for an answer can last until the time-out.
    request.data = {};
    if (!decoded) return fail(FailureKind::Io, decoded.error().message());
    auto owner = swarm.lock();
    if (!owner) return;
    auto token = std::make_shared<ReplyToken>();
    // The token exists before the event is emitted, so a receiver that drops the event unanswered
    // still causes a ResponseOmission.
    token->exchange = shared_from_this();
    owner->emit(InboundRequest{peer, connection, id, std::move(*decoded),
                               ResponseChannel(std::shared_ptr<void>(token))});
  }

  // Returns false for a second answer and for one that comes after a time-out or reset, when done
  // is already set. True means the answer was handed to the stream, with ResponseSent or
  // InboundFailure still to follow.
  bool answer(const DirectPayloadResponse& response) {
    if (done || answered) return false;
    answered = true;
    // Until the answer is sent the stream's handler keeps the exchange alive.
    stream->set_handler([self = shared_from_this()] { self->on_stream_event(); });
    if (!stream->write(SyncCodec::encode_response(response))) {
      fail(reset_kind(*stream), "stream closed before the answer");
      return false;
    }
    // The FIN marks the end of the response; the requesting side decodes only once its read side
    // is closed or its limit is reached.
    stream->close_write();
    return true;
  }
};

// If the exchange has already timed out or been reset, fail() returns at once because done is set.
ReplyToken::~ReplyToken() {
  if (!used && exchange && !exchange->answered) {
    exchange->fail(FailureKind::ResponseOmission, "no response given");
  }
}

}  // namespace

void install_sync_protocol(Swarm::Impl& swarm) {
  // The swarm stores this handler, so a strong reference here would keep the swarm alive through
  // itself.
  const std::weak_ptr<Swarm::Impl> weak = swarm.weak_from_this();
  swarm.set_protocol_handler(
      std::string(kSyncProtocol),
      [weak](const StreamPtr& stream, const PeerId& peer, ConnectionId connection) {
        auto owner = weak.lock();
        if (!owner) return;
        // The slot is taken before the Inbound exists, as its finish() always returns one.
        if (!owner->try_begin_exchange(connection)) {
          stream->reset();  // beyond the exchanges allowed in flight
          return;
        }
        auto inbound =
            std::make_shared<Inbound>(*owner, owner->next_request_id_++, peer, connection, stream);
        inbound->timer.expires_after(owner->settings_.exchange_timeout);
        // A weak reference, so the timer does not prolong the exchange; a cancelled wait arrives
        // with an error code and is ignored.
        inbound->timer.async_wait([w = inbound->weak_from_this()](std::error_code ec) {
          if (auto self = w.lock(); self && !ec) self->fail(FailureKind::Timeout, "timed out");
        });
        // The exchange lives as long as its stream's handler or its reply handle.
        stream->set_handler([inbound] { inbound->on_stream_event(); });
        // Handles data or a reset that may have come before the handler was set.
        inbound->on_stream_event();
      });
}

// Returns the id at once; the outcome comes later as an InboundResponse or OutboundFailure
// carrying the same id.
RequestId start_sync_request(Swarm::Impl& swarm, const PeerId& peer,
                             const DirectPayloadRequest& request) {
  const RequestId id = swarm.next_request_id_++;
  auto outbound = std::make_shared<Outbound>(swarm, id, peer, SyncCodec::encode_request(request));
  // The timer starts before the stream is opened, so the time-out covers opening as well as the
  // exchange.
  outbound->timer.expires_after(swarm.settings_.exchange_timeout);
  outbound->timer.async_wait([outbound](std::error_code ec) {
    if (!ec) outbound->fail(FailureKind::Timeout, "timed out");
  });
  swarm.open_stream(
      peer, std::string(kSyncProtocol),
      [outbound](std::expected<StreamPtr, StreamFailure> opened, ConnectionId connection) {
        outbound->connection = connection;
        // Here stream is still null and counted false, so finish() only emits the failure.
        if (!opened) return outbound->fail(opened.error().kind, opened.error().detail);
        const auto& stream = *opened;
        // The time-out has already been reported while the stream was opening, so the late stream
        // is reset and no slot is taken.
        if (outbound->done) {
          stream->reset();
          return;
        }
        auto owner = outbound->swarm.lock();
        if (!owner || !owner->try_begin_exchange(connection)) {
          stream->reset();
          return outbound->fail(FailureKind::Io, "too many exchanges in flight");
        }
        outbound->counted = true;
        outbound->stream = stream;
        stream->write(outbound->request);
        outbound->request = {};
        stream->close_write();
        std::weak_ptr<Outbound> weak = outbound;
        stream->set_handler([weak] {
          if (auto self = weak.lock()) self->on_stream_event();
        });
        outbound->on_stream_event();
      });
  return id;
}

// The token must be the one made in Inbound::on_stream_event, as the cast back from void is
// unchecked. Setting used first means that a rejected answer does not also raise ResponseOmission.
bool answer_sync_request(Swarm::Impl& /*swarm*/, const std::shared_ptr<void>& token,
                         const DirectPayloadResponse& response) {
  auto reply = std::static_pointer_cast<ReplyToken>(token);
  reply->used = true;
  return reply->exchange && reply->exchange->answer(response);
}

}  // namespace tavrix::connect::detail
