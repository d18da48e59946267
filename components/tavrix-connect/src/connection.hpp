#pragma once

// One peer connection on one Asio thread: TCP, upgraded by multistream-select to Noise XX, then
// to yamux (directly when both sides list it in the handshake, else by a multistream round inside
// Noise). Owns its streams. Every method runs on the connection's io_context thread.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "negotiator.hpp"
#include "noise.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"
#include "yamux.hpp"

namespace tavrix::connect::detail {

class Connection;

// A byte vector whose growth leaves new bytes uninitialised: socket and cipher buffers are
// written right after they grow.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  explicit UninitAllocator(const UninitAllocator<U>& /*other*/) {}
  template <typename U>
  void construct(U* /*p*/) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Buffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

enum class Direction { Dialer, Listener };

struct ConnectionLimits {
  std::chrono::milliseconds setup_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::uint32_t max_streams = 512;
  std::uint32_t max_negotiating_inbound = 128;
  std::uint32_t receive_window = yamux::kInitialWindow;
  // Unread bytes across all streams above which window updates are held back.
  std::size_t max_unread = 16 * 1024 * 1024;
  // Output the peer leaves unread before the connection is dropped.
  std::size_t max_unsent = 32 * 1024 * 1024;
};

// One yamux stream. Reading: readable() and consume(); writing: write(), close_write(). The
// handler is called after received data, the remote's FIN or a reset (of either side's doing,
// also when the connection goes), and when everything written has been handed to the socket.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using Handler = std::function<void()>;

  Stream(const std::shared_ptr<Connection>& connection, std::uint32_t id, bool outbound,
         std::uint32_t window);

  [[nodiscard]] std::uint32_t id() const { return id_; }
  [[nodiscard]] bool outbound() const { return outbound_; }
  [[nodiscard]] base::ByteView readable() const {
    return base::ByteView(buffer_).subspan(read_pos_);
  }
  // Drops n bytes from the front of readable() and gives them back to the sender's window.
  void consume(std::size_t n);
  [[nodiscard]] bool read_closed() const { return read_closed_; }
  [[nodiscard]] bool is_reset() const { return reset_; }
  // Queues bytes; false when the writing side is closed or the stream reset.
  bool write(base::ByteView data);
  void close_write();
  // Resets the stream (RST) and forgets it; the handler is not called for it.
  void reset();
  [[nodiscard]] std::size_t unsent() const { return unsent_; }
  void set_handler(Handler handler) {
    handler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
  }
  // An inbound stream stops counting as negotiating once its protocol is agreed.
  void set_negotiated();
  [[nodiscard]] std::shared_ptr<Connection> connection() const { return connection_.lock(); }

 private:
  friend class Connection;
  // The handler may replace itself while it runs: it is kept alive until it returns.
  void notify() {
    if (auto handler = handler_) {
      auto keep = shared_from_this();
      (*handler)();
    }
  }

  std::weak_ptr<Connection> connection_;
  std::uint32_t id_;
  bool outbound_;
  bool negotiating_ = false;
  base::Bytes buffer_;
  std::size_t read_pos_ = 0;
  std::uint32_t receive_window_;  // what the peer may still send
  std::uint32_t credit_ = 0;      // consumed, not yet given back
  bool credit_held_ = false;
  std::uint64_t send_window_;
  // Written, not yet framed: chunks as written (small writes share one), the first read from
  // send_front_. Chunks are never moved or compacted.
  std::deque<base::Bytes> send_chunks_;
  std::size_t send_front_ = 0;
  std::size_t unsent_ = 0;
  bool fin_pending_ = false;
  bool write_closed_ = false;  // FIN sent
  bool read_closed_ = false;   // FIN received
  bool reset_ = false;
  bool detached_ = false;  // no longer in the connection's table
  bool queued_ = false;    // in the connection's ready queue
  std::shared_ptr<Handler> handler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Callbacks {
    // Noise and yamux are up; remote_peer() is authenticated.
    std::function<void(const std::shared_ptr<Connection>&)> on_established;
    // Called once, whether or not the connection was ever established.
    std::function<void(const std::shared_ptr<Connection>&, const std::string& reason)> on_closed;
    // A stream the peer opened (the handler should be set at once).
    std::function<void(const std::shared_ptr<Stream>&)> on_inbound_stream;
  };

  Connection(asio::ip::tcp::socket socket, Direction direction,
             std::shared_ptr<const Ed25519Keypair> identity, std::optional<PeerId> expected_peer,
             ConnectionLimits limits, Callbacks callbacks, std::uint64_t id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the upgrade and the set-up timer.
  void start();
  // Opens an outbound stream; nullptr when the connection is not established or full.
  std::shared_ptr<Stream> open_stream();
  // Closes the socket and resets every stream; `reason` goes to on_closed.
  void close(const std::string& reason);

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] Direction direction() const { return direction_; }
  [[nodiscard]] bool established() const { return state_ == State::Open; }
  [[nodiscard]] bool closed() const { return state_ == State::Closed; }
  [[nodiscard]] const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  [[nodiscard]] const std::string& remote_address() const { return remote_address_; }
  [[nodiscard]] std::size_t stream_count() const { return streams_.size(); }
  [[nodiscard]] bool was_established() const { return was_established_; }
  [[nodiscard]] const std::optional<PeerId>& expected_peer() const { return expected_peer_; }
  void set_inbound_stream_callback(std::function<void(const std::shared_ptr<Stream>&)> callback) {
    callbacks_.on_inbound_stream = std::move(callback);
  }

 private:
  friend class Stream;
  enum class State { Negotiating, Handshake, MuxerNegotiating, Open, Closed };

  void read_more();
  void process_input();
  // Closes the connection on a refusal or a violation; true once the protocol is agreed.
  bool negotiation_agreed(multistream::Negotiator::Status status, std::string_view protocol);
  bool step_negotiation();
  bool step_handshake();
  bool decrypt_frames();
  bool step_muxer_negotiation();
  void process_yamux();
  bool handle_frame(const yamux::Header& header, base::ByteView body);
  bool handle_stream_frame(const yamux::Header& header, base::ByteView body);
  bool verify_remote(base::ByteView payload_bytes);
  void complete_handshake();
  void become_open();
  void violation(const std::string& what);

  void write_raw(base::ByteView bytes);
  // Appends plaintext to the Noise message being filled in queued_, sealing each message in
  // place once it is full; seal_open_message() seals the last, partly filled one.
  void append_plain(base::ByteView bytes);
  bool seal_open_message();
  void write_handshake_message(base::ByteView message);
  void send_control(yamux::Type type, std::uint16_t flags, std::uint32_t stream_id,
                    std::uint32_t length);
  void mark_ready(const std::shared_ptr<Stream>& stream);
  void pump();
  void flush();
  void give_credit(Stream& stream);
  void release_held_credit();
  void forget_stream(std::uint32_t id);
  void update_idle_timer();

  asio::ip::tcp::socket socket_;
  Direction direction_;
  std::shared_ptr<const Ed25519Keypair> identity_;
  std::optional<PeerId> expected_peer_;
  ConnectionLimits limits_;
  Callbacks callbacks_;
  std::uint64_t id_;
  std::string remote_address_;
  State state_ = State::Negotiating;
  bool was_established_ = false;
  asio::steady_timer setup_timer_;
  asio::steady_timer idle_timer_;

  std::optional<multistream::Negotiator> negotiator_;
  std::optional<noise::HandshakeState> handshake_;
  noise::CipherState send_cipher_;
  noise::CipherState receive_cipher_;
  std::optional<PeerId> remote_peer_;
  std::vector<std::string> remote_muxers_;

  Buffer raw_;  // received bytes not yet taken
  std::size_t raw_pos_ = 0;
  Buffer plain_;  // decrypted bytes not yet taken
  std::size_t plain_pos_ = 0;

  // Bytes for the socket. Once the ciphers are up, plaintext frames are written straight into
  // it behind a two-byte length and sealed where they stand (no separate plaintext buffer).
  Buffer queued_;
  static constexpr std::size_t kNoMessage = ~std::size_t{0};
  std::size_t open_message_ = kNoMessage;  // where the unsealed message's length goes
  Buffer sending_;                         // bytes the socket is writing
  bool writing_ = false;

  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::weak_ptr<Stream>> ready_;
  std::vector<std::weak_ptr<Stream>> held_credit_;
  std::uint32_t next_stream_id_;
  std::uint32_t last_remote_id_ = 0;
  std::uint32_t negotiating_inbound_ = 0;
  std::size_t unread_ = 0;
};

}  // namespace tavrix::connect::detail
