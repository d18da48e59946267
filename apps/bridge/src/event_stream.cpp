/*
 * Runs one server-sent event stream as a loop of single writes. pump() drains the hub client's
 * queue into outgoing_, write_outgoing() sends it, and on_written() calls pump() again for
 * whatever queued up meanwhile. writing_ keeps the pump and the keep-alive timer from touching
 * outgoing_ during a write, and closed_ turns late completions into no-ops. The pending read,
 * timer and write each hold a shared pointer, so the stream lives until the last of them
 * completes.
 */
#include "event_stream.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <utility>

#include "answer_headers.hpp"

namespace tavrix::bridge {

namespace asio = boost::asio;

void EventStream::open(asio::ip::tcp::socket socket, SessionSlot slot, unsigned minor_version) {
  // An HTTP/1.0 client knows no chunked encoding: its stream ends with the connection.
  const StreamFraming framing =
      minor_version >= 11 ? StreamFraming::Chunked : StreamFraming::UntilClose;
  auto stream = std::make_shared<EventStream>(std::move(socket), std::move(slot), framing);
  // Not done in the constructor: weak_from_this() and shared_from_this() work only once a
  // shared_ptr owns the stream.
  stream->guarded([&] { stream->start(); });
}

EventStream::EventStream(asio::ip::tcp::socket socket, SessionSlot slot, StreamFraming framing)
    : socket_(std::move(socket)),
      slot_(std::move(slot)),
      framing_(framing),
      keepalive_(socket_.get_executor()) {}

void EventStream::start() {
  ServerState& state = slot_.state();
  state.enter(slot_.id(), weak_from_this());
  client_ = state.hub->connect();
  http::response<http::empty_body> res{http::status::ok, 11};
  set_answer_headers(res);
  res.set(http::field::content_type, "text/event-stream");
  res.set("X-Accel-Buffering", "no");
  if (framing_ == StreamFraming::Chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  // Only the head is serialized by Beast; each later piece is framed by hand to match it.
  std::ostringstream head;
  head << res.base();
  // Tells the client that it is subscribed: events from here on reach it.
  outgoing_ = head.str() + stream_piece(": connected\n\n", framing_);
  write_outgoing();
  // The callback holds the stream weakly, since the stream itself owns client_.
  client_->on_ready([state = slot_.shared_state(), stream = weak_from_this()] {
    state->post_to(stream, [](EventStream& s) { s.pump(); });
  });
  watch_for_close();
  arm_keepalive();
}

void EventStream::close() {
  if (closed_) return;
  closed_ = true;
  keepalive_.cancel();
  if (client_) {
    client_->on_ready(nullptr);
    slot_.state().hub->disconnect(client_);
    client_.reset();
  }
  boost::system::error_code ignored;
  (void)socket_.close(ignored);
}

void EventStream::close_gracefully() {
  boost::system::error_code ignored;
  (void)socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  close();
}

void EventStream::pump() {
  if (closed_ || writing_ || ended_ || !client_) return;
  const auto events = client_->take();
  std::string data;
  for (const auto& event : events) data += event_frame(event);
  if (!data.empty()) {
    outgoing_ = stream_piece(data, framing_);
  } else if (client_->closed()) {
    // Reached only when take() gave nothing, so events queued before the hub closed go out first,
    // and the end follows on the next pump.
    ended_ = true;
    // The last chunk; an HTTP/1.0 client reads the connection's end instead.
    if (framing_ == StreamFraming::UntilClose) return close_gracefully();
    outgoing_ = "0\r\n\r\n";
  } else {
    return;
  }
  write_outgoing();
}

void EventStream::write_outgoing() {
  writing_ = true;
  // The buffer only refers to outgoing_, which must stay unchanged until on_written() clears
  // writing_.
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t /*n*/) {
                      self->guarded([&] { self->on_written(ec); });
                    });
}

void EventStream::on_written(boost::system::error_code ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) return close();
  if (ended_) return close_gracefully();
  pump();
}

void EventStream::arm_keepalive() {
  keepalive_.expires_after(slot_.state().options.event_keepalive);
  keepalive_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->guarded([&] {
      // A tick during a write is skipped, but the timer is armed again regardless.
      if (!self->writing_ && !self->ended_) {
        self->outgoing_ = stream_piece(": keep-alive\n\n", self->framing_);
        self->write_outgoing();
      }
      self->arm_keepalive();
    });
  });
}

// A read stays pending on the socket: a client that goes is noticed at once, and what it held is
// given back. What the client sends is read and dropped.
void EventStream::watch_for_close() {
  socket_.async_read_some(
      asio::buffer(scratch_),
      [self = shared_from_this()](boost::system::error_code ec, std::size_t /*n*/) {
        if (self->closed_) return;
        // A client that merely shuts down its sending side also ends the stream here, as end of
        // file.
        if (ec) return self->close();
        self->watch_for_close();
      });
}

}  // namespace tavrix::bridge
