// A peer connection fed what a remote peer sends, over a real loopback TCP connection: the
// multistream-select negotiation, the Noise XX handshake messages (step_handshake) with the
// remote's identity payload, the encrypted transport frames (decrypt_frames) and the yamux frames
// inside them (process_yamux, handle_stream_frame). The target plays the remote peer with a
// deterministic handshake of its own, so the input reaches each stage: raw bytes from the start,
// raw bytes after the negotiation, a handshake whose identity payload comes from the input, or a
// whole handshake after which the input is a run of chunks the target seals as Noise messages
// (or sends as they are).
//
// Properties: only a handshake that proves the remote's identity establishes the connection,
// and then the remote peer is that identity; a whole handshake listing yamux always does; while
// every chunk is sealed, the connection never blames the Noise framing; everything the
// connection sends after the handshake is whole Noise messages that open with the remote's
// receiving cipher and, with yamux agreed in the handshake, hold only well-formed yamux frames;
// the streams stay within their limit.
//
// Input: a control byte (bits 0-1: the stage; bit 2: the connection dials; bit 3: small limits;
// bit 4: the remote's handshake lists no stream muxer), then the stage's bytes. Chunks: a kind
// byte (bit 0: sent as it is, not sealed; bit 1: delivered at once, not with the next chunk), a
// two-byte big-endian length and the bytes.

#include <sys/socket.h>

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "fuzz_support.hpp"
#include "multistream.hpp"
#include "negotiator.hpp"
#include "noise.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/peer_id.hpp"
#include "yamux.hpp"

namespace {

namespace connect = tavrix::connect;
namespace detail = tavrix::connect::detail;
namespace noise = tavrix::connect::noise;
namespace yamux = tavrix::connect::yamux;
namespace multistream = tavrix::connect::multistream;
namespace base = tavrix::base;
using asio::ip::tcp;

enum class Stage { Raw, RawHandshake, Payload, Frames };

base::Bytes fixed_bytes(std::uint8_t value) {
  return base::Bytes(32, value);
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<const connect::Ed25519Keypair> local;
  std::optional<connect::Ed25519Keypair> remote;
  std::optional<connect::PeerId> remote_peer;

  Fixture() {
    auto local_pair = connect::Ed25519Keypair::from_seed(fixed_bytes(1));
    auto remote_pair = connect::Ed25519Keypair::from_seed(fixed_bytes(2));
    FUZZ_CHECK(local_pair && remote_pair);
    local = std::make_shared<const connect::Ed25519Keypair>(std::move(*local_pair));
    remote.emplace(std::move(*remote_pair));
    remote_peer = connect::PeerId::from_public_key(remote->public_key());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The remote end of one connection: what it received and its side of the handshake.
class Remote {
 public:
  explicit Remote(Fixture& f) : f_(f), socket_(f.io) {}

  tcp::socket& socket() { return socket_; }

  // Runs the connection's handlers until none is ready, then takes what it sent.
  void settle() {
    for (int round = 0; round < 64; ++round) {
      f_.io.restart();
      if (f_.io.poll() == 0) break;
    }
    // Without waiting: the socket's own recv, so that no lock of the I/O context's is near it.
    while (true) {
      std::uint8_t buffer[16384];
      // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection): MSG_DONTWAIT, no lock held
      const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      received_.insert(received_.end(), buffer, buffer + n);
    }
  }
  // Blocking calls here may be interrupted by libFuzzer's timer signal: they go on where they
  // stopped.
  void send(base::ByteView bytes) {
    std::error_code ec;
    socket_.non_blocking(false, ec);
    for (std::size_t sent = 0; sent < bytes.size();) {
      sent += asio::write(socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
      if (ec && ec != asio::error::interrupted) break;
    }
    socket_.non_blocking(true, ec);
    settle();
  }
  void connect(tcp::acceptor& acceptor) {
    std::error_code ec;
    socket_.connect(acceptor.local_endpoint(), ec);
    // An interrupted connect goes on in the kernel: wait until the socket is writable.
    while (ec == asio::error::interrupted) socket_.wait(tcp::socket::wait_write, ec);
    FUZZ_CHECK(!ec, ec.message());
  }

  // Plays multistream-select for "/noise"; false when the connection does not agree.
  bool negotiate(bool remote_dials) {
    auto negotiator = remote_dials
                          ? multistream::Negotiator::dialer("/noise")
                          : multistream::Negotiator::listener([](auto p) { return p == "/noise"; });
    send(negotiator.initial_output());
    for (int round = 0; round < 4; ++round) {
      base::Bytes reply;
      const auto status = negotiator.feed(received_, taken_, reply);
      if (!reply.empty()) send(reply);
      if (status == multistream::Negotiator::Status::Agreed) return true;
      if (status != multistream::Negotiator::Status::NeedMore) return false;
      settle();
    }
    return false;
  }

  // One length-prefixed handshake message from the connection, if whole.
  std::optional<base::Bytes> handshake_message() {
    settle();
    if (received_.size() - taken_ < 2) return std::nullopt;
    const std::size_t length = (std::size_t{received_[taken_]} << 8) | received_[taken_ + 1];
    if (received_.size() - taken_ - 2 < length) return std::nullopt;
    base::Bytes message(received_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2),
                        received_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2 + length));
    taken_ += 2 + length;
    return message;
  }
  void send_handshake_message(base::ByteView message) {
    base::Bytes framed{static_cast<std::uint8_t>(message.size() >> 8),
                       static_cast<std::uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    send(framed);
  }

  // What follows the handshake.
  [[nodiscard]] base::ByteView rest() const { return base::ByteView(received_).subspan(taken_); }

 private:
  Fixture& f_;
  tcp::socket socket_;
  base::Bytes received_;
  std::size_t taken_ = 0;
};

// The remote's handshake payload: its identity and muxers, or pieces of it from the input.
base::Bytes remote_payload(Fixture& f, const noise::Key& remote_static, bool list_yamux,
                           std::optional<tavrix::fuzz::ByteReader> input) {
  std::vector<std::string> muxers;
  if (list_yamux) muxers.emplace_back(yamux::kProtocol);
  auto payload = noise::make_payload(*f.remote, remote_static, muxers);
  FUZZ_CHECK(payload.has_value());
  if (!input) return noise::encode_payload(*payload);
  const std::uint8_t flags = input->byte();
  if ((flags & 1) != 0) {
    const std::string_view raw = input->rest();
    return base::Bytes(raw.begin(), raw.end());
  }
  const auto piece = [&]() {
    const std::size_t n = input->byte();
    base::Bytes bytes;
    for (std::size_t i = 0; i < n && !input->empty(); ++i) bytes.push_back(input->byte());
    return bytes;
  };
  if ((flags & 2) != 0) payload->identity_key = piece();
  if ((flags & 4) != 0) payload->identity_sig = piece();
  if ((flags & 8) != 0) {
    payload->stream_muxers.clear();
    while (!input->empty()) payload->stream_muxers.emplace_back(input->until('\n'));
  }
  return noise::encode_payload(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  tavrix::fuzz::ByteReader in(data, size);
  const std::uint8_t control = in.byte();
  const auto stage = static_cast<Stage>(control & 3);
  const auto direction =
      (control & 4) != 0 ? detail::Direction::Dialer : detail::Direction::Listener;
  const bool remote_dials = direction == detail::Direction::Listener;
  const bool list_yamux = (control & 16) == 0;

  detail::ConnectionLimits limits;
  if ((control & 8) != 0) {
    limits.max_streams = 3;
    limits.max_negotiating_inbound = 2;
    limits.receive_window = 512;
    limits.max_unread = 600;
  }

  Remote remote(f);
  remote.connect(f.acceptor);
  // Closed with a reset: no TIME_WAIT left behind for each of millions of runs.
  remote.socket().set_option(asio::socket_base::linger(true, 0));
  remote.socket().set_option(tcp::no_delay(true));  // small writes go at once, as the connection's
  remote.socket().non_blocking(true);
  std::error_code accept_error;
  tcp::socket accepted(f.io);
  do {
    f.acceptor.accept(accepted, accept_error);
  } while (accept_error == asio::error::interrupted);
  FUZZ_CHECK(!accept_error, accept_error.message());

  std::string closed_reason;
  bool closed = false;
  detail::Connection::Callbacks callbacks;
  callbacks.on_established = [](const std::shared_ptr<detail::Connection>& c) {
    // Something of ours on the wire too: an outbound stream with a little data and its FIN.
    if (auto stream = c->open_stream()) {
      stream->write(base::as_bytes("hello"));
      stream->close_write();
    }
  };
  callbacks.on_closed = [&](const std::shared_ptr<detail::Connection>& /*c*/,
                            const std::string& reason) {
    closed = true;
    closed_reason = reason;
  };
  callbacks.on_inbound_stream = [](const std::shared_ptr<detail::Stream>& stream) {
    // An echo: what arrives goes back, and the remote's FIN is answered with ours.
    std::weak_ptr<detail::Stream> weak = stream;
    stream->set_handler([weak] {
      auto s = weak.lock();
      if (!s || s->is_reset()) return;
      const auto readable = s->readable();
      if (!readable.empty()) {
        const base::Bytes copy(readable.begin(), readable.end());
        s->write(copy);
        s->consume(copy.size());
      }
      if (s->read_closed()) s->close_write();
    });
  };
  const std::optional<connect::PeerId> expected =
      direction == detail::Direction::Dialer && (control & 32) != 0
          ? f.remote_peer
          : std::optional<connect::PeerId>{};
  auto connection = std::make_shared<detail::Connection>(std::move(accepted), direction, f.local,
                                                         expected, limits, callbacks, 1);
  connection->start();
  remote.settle();

  bool proved_identity = false;  // the remote's handshake carried its valid identity
  bool all_sealed = true;
  std::optional<noise::CipherState> receive;
  const auto finish = [&] {
    std::error_code ec;
    remote.socket().close(ec);
    connection->close("done");
    f.io.restart();
    f.io.poll();
  };

  if (stage == Stage::Raw) {
    const std::string_view bytes = in.rest();
    remote.send(base::as_bytes(bytes));
  } else if (!remote.negotiate(remote_dials)) {
    finish();
    FUZZ_CHECK(!connection->was_established());
    return 0;
  } else if (stage == Stage::RawHandshake) {
    const std::string_view bytes = in.rest();
    remote.send(base::as_bytes(bytes));
  } else {
    auto remote_static = noise::X25519Keypair::from_private(fixed_bytes(3));
    auto ephemeral = noise::X25519Keypair::from_private(fixed_bytes(4));
    FUZZ_CHECK(remote_static && ephemeral);
    const noise::Key static_public = remote_static->public_key();
    auto handshake = noise::HandshakeState::create(
        remote_dials ? noise::Role::Initiator : noise::Role::Responder, std::move(*remote_static),
        {}, std::move(*ephemeral));
    FUZZ_CHECK(handshake.has_value());
    std::optional<tavrix::fuzz::ByteReader> payload_input;
    if (stage == Stage::Payload) payload_input = in;
    const base::Bytes payload = remote_payload(f, static_public, list_yamux, payload_input);
    if (payload_input) in = *payload_input;
    if (const auto decoded = noise::decode_payload(payload)) {
      proved_identity = noise::verify_payload(*decoded, static_public).has_value();
    }

    bool done = true;
    if (remote_dials) {
      auto first = handshake->write_message({});
      FUZZ_CHECK(first.has_value());
      remote.send_handshake_message(*first);
      const auto second = remote.handshake_message();
      FUZZ_CHECK(second.has_value(), "the connection sent no second handshake message");
      auto its_payload = handshake->read_message(*second);
      FUZZ_CHECK(its_payload.has_value(), "the connection's second message does not open");
      auto third = handshake->write_message(payload);
      FUZZ_CHECK(third.has_value());
      remote.send_handshake_message(*third);
    } else {
      const auto first = remote.handshake_message();
      FUZZ_CHECK(first.has_value(), "the connection sent no first handshake message");
      FUZZ_CHECK(handshake->read_message(*first).has_value());
      auto second = handshake->write_message(payload);
      FUZZ_CHECK(second.has_value());
      remote.send_handshake_message(*second);
      // The connection answers with the third message only when it accepted the second.
      if (const auto third = remote.handshake_message()) {
        FUZZ_CHECK(handshake->read_message(*third).has_value(), "the third message does not open");
      } else {
        done = false;
      }
    }
    if (done && handshake->finished()) {
      auto ciphers = handshake->split();
      FUZZ_CHECK(ciphers.has_value());
      noise::CipherState send = std::move(ciphers->first);
      receive.emplace(std::move(ciphers->second));
      if (stage == Stage::Frames) {
        FUZZ_CHECK(!list_yamux || connection->was_established(),
                   "a whole handshake did not establish: " + closed_reason);
      }
      // The chunks: sealed Noise messages, or bytes as they are.
      base::Bytes pending;
      while (stage == Stage::Frames && !in.empty()) {
        const std::uint8_t kind = in.byte();
        std::size_t n = (std::size_t{in.byte()} << 8) | in.byte();
        base::Bytes chunk;
        for (std::size_t i = 0; i < n && !in.empty(); ++i) chunk.push_back(in.byte());
        if ((kind & 1) != 0) {
          all_sealed = false;
          pending.insert(pending.end(), chunk.begin(), chunk.end());
        } else {
          if (chunk.size() > noise::kMaxPlaintext) chunk.resize(noise::kMaxPlaintext);
          base::Bytes sealed;
          FUZZ_CHECK(send.encrypt({}, chunk, sealed).has_value());
          pending.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
          pending.push_back(static_cast<std::uint8_t>(sealed.size()));
          pending.insert(pending.end(), sealed.begin(), sealed.end());
        }
        if ((kind & 2) != 0 || in.empty()) {
          remote.send(pending);
          pending.clear();
        }
      }
      if (!pending.empty()) remote.send(pending);
    }
  }
  remote.settle();

  FUZZ_CHECK(!connection->was_established() || proved_identity,
             "established without a proven identity");
  if (connection->was_established()) {
    FUZZ_CHECK(connection->remote_peer() == f.remote_peer, "not the remote's identity");
  }
  FUZZ_CHECK(connection->stream_count() <= limits.max_streams);
  if (all_sealed) {
    FUZZ_CHECK(closed_reason.find("Noise frame") == std::string::npos &&
                   closed_reason.find("Noise tag") == std::string::npos,
               closed_reason);
  }

  // What the connection sent after the handshake: whole messages that open, and yamux frames.
  if (receive) {
    const base::ByteView sent = remote.rest();
    base::Bytes plain;
    std::size_t at = 0;
    while (sent.size() - at >= 2) {
      const std::size_t length = (std::size_t{sent[at]} << 8) | sent[at + 1];
      FUZZ_CHECK(length >= noise::kTagSize && sent.size() - at - 2 >= length,
                 "a torn Noise message");
      const std::size_t from = plain.size();
      plain.resize(from + length - noise::kTagSize);
      FUZZ_CHECK(receive->decrypt({}, sent.subspan(at + 2, length), std::span(plain).subspan(from))
                     .has_value(),
                 "a Noise message of the connection does not open");
      at += 2 + length;
    }
    FUZZ_CHECK(at == sent.size(), "a torn Noise message");
    if (list_yamux && connection->was_established()) {
      std::size_t pos = 0;
      while (plain.size() - pos >= yamux::kHeaderSize) {
        const auto header = yamux::read_header(plain.data() + pos);
        FUZZ_CHECK(header.version == 0 && header.type <= 3, "a malformed yamux frame");
        const std::size_t body =
            header.type == static_cast<std::uint8_t>(yamux::Type::Data) ? header.length : 0;
        FUZZ_CHECK(body <= yamux::kMaxFrameData, "an oversized yamux frame");
        pos += yamux::kHeaderSize + body;
      }
      FUZZ_CHECK(pos == plain.size(), "a torn yamux frame");
    }
  }

  finish();
  FUZZ_CHECK(closed, "the connection did not report its end");
  return 0;
}
