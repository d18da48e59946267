#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string>

#include "event_frames.hpp"
#include "event_hub.hpp"
#include "server_state.hpp"

namespace tavrix::bridge {

// GET /api/events once its head has passed the checks: the connection hands its socket over and
// the stream serves the application's events on it as server-sent events until either side ends
// it. It holds no thread: a pending read notices a client that goes, the hub wakes it when
// events come, and an idle stream sends a comment line every event_keepalive. When the hub
// closes (the server stopping), the stream writes its end and closes. Runs on the socket's
// strand.
class EventStream final : public Session, public std::enable_shared_from_this<EventStream> {
 public:
  // Takes over `socket` (whose request was read with HTTP/1.`minor_version`) and `slot`, and
  // starts the stream: its head and ": connected" go out first.
  static void open(boost::asio::ip::tcp::socket socket, SessionSlot slot, unsigned minor_version);

  EventStream(boost::asio::ip::tcp::socket socket, SessionSlot slot, StreamFraming framing);

  [[nodiscard]] boost::asio::any_io_executor executor() override { return socket_.get_executor(); }
  void stop() override { pump(); }
  void close() override;
  // Writes what the client's queue holds as one piece, or the stream's end once the hub is
  // closed; one write at a time. On the strand.
  void pump();

 private:
  void start();
  void write_outgoing();
  void on_written(boost::system::error_code ec);
  void arm_keepalive();
  void watch_for_close();
  // Ends the connection so that what was written is read before the close.
  void close_gracefully();

  boost::asio::ip::tcp::socket socket_;
  SessionSlot slot_;
  const StreamFraming framing_;
  std::shared_ptr<EventHub::Client> client_;
  boost::asio::steady_timer keepalive_;
  std::string outgoing_;  // the bytes being written
  bool writing_ = false;
  bool ended_ = false;  // the end is written or being written
  bool closed_ = false;
  std::array<char, 512> scratch_{};
};

}  // namespace tavrix::bridge
