#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "call_ticket.hpp"
#include "dispatcher.hpp"
#include "http_request.hpp"
#include "server_state.hpp"

namespace tavrix::bridge {

// One accepted connection serving requests and answers: reads requests one after the other,
// each head within head_deadline and each body within its own deadline, and answers them; a
// kept-alive connection is closed when no next head comes within head_deadline, and after the
// answer to a request whose body was not read. A GET
// /api/events that passes the checks hands the socket to an EventStream, and this connection
// ends. Runs on its strand.
class HttpConnection final : public Session, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, SessionSlot slot);

  [[nodiscard]] boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  void start();
  // A call not yet with the dispatcher is answered 503 (and never runs), one with it is answered
  // when it ends; a connection between requests is closed.
  void stop() override;
  // Closes the connection if no head has come on it yet.
  void evict() override;
  void close() override;

 private:
  // Hands the outcome of the call being run to the connection's strand.
  class Reply;
  // What the connection is doing; once Closed, nothing more.
  enum class State { Head, Body, Waiting, Writing, Closed };
  using Response = http::response<http::string_body>;

  void read_head();
  void on_head(boost::beast::error_code ec);
  void refuse_unreadable(boost::beast::error_code ec);
  void continue_body();
  void read_body();
  void take_chunked();
  void on_body(boost::beast::error_code ec);
  // The answer of the call being run, or its refusal before it ran (on the strand).
  void settle(desktop::CommandAnswer answer);
  void refuse_call(unsigned status, std::string_view text);
  void become_event_stream();
  void answer_asset(std::string_view target);
  static std::shared_ptr<Response> new_answer(unsigned status);
  void answer_error(unsigned status, std::string_view text, bool close);
  void answer_json(unsigned status, std::string json, bool close);
  void send(const std::shared_ptr<Response>& res, bool close);
  void on_sent(boost::beast::error_code ec);
  void close_gracefully();

  ServerState& state() const { return slot_.state(); }

  boost::beast::tcp_stream stream_;
  SessionSlot slot_;
  bool headed_ = false;  // a head (or what the parser refused as one) has come
  boost::beast::flat_buffer buffer_;
  // Kept until the connection ends once a read may be pending on it (see close).
  std::optional<RequestParser> parser_;
  State state_ = State::Head;
  bool keep_alive_ = false;
  bool close_after_write_ = false;
  // Nothing is pending on the socket while a call runs: the connection keeps itself.
  std::shared_ptr<HttpConnection> waiting_self_;
  std::shared_ptr<CallTicket> ticket_;  // the call of the request being answered
};

}  // namespace tavrix::bridge
