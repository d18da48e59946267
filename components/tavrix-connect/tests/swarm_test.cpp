// Two of our own nodes on 127.0.0.1: the sync exchange both ways, dialling from the address
// book, the size limits over a real stream, the limits on exchanges in flight, failures and
// listening addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "connect_test_support.hpp"
#include "swarm_impl.hpp"

namespace tavrix::connect::testing {
namespace {

// Runs real nodes over loopback TCP and checks the events they report. The test thread reaches a
// swarm through io().call, which runs the code on that node's io thread, while wait_for takes the
// next event of a type from the node, so the order of waits decides which exchange a check is
// about. Pair makes b listen first and then gives a the resulting address; b gets no address of a.
// Later tests go below the message exchange and open raw streams, and the last ones follow the
// listening addresses as interfaces change.
struct Pair {
  explicit Pair(SwarmSettings a_settings = {}, SwarmSettings b_settings = {})
      : a(a_settings), b(b_settings) {
    b_address = b.listen_loopback();
    a.io().call([&] { return a.swarm().add_address(b.id(), b_address); });
  }
  TestNode a;
  TestNode b;
  std::string b_address;
};

TEST(Swarm, ExchangesBothWaysOnOneConnection) {
  Pair pair;
  // The id "no" gets a refusal. It still reaches a as an InboundResponse with accepted false, not
  // as a failure.
  pair.b.responder = [](const InboundRequest& r) {
    return DirectPayloadResponse{r.request.envelope.id != "no", "b:" + r.request.envelope.id};
  };
  const auto envelope = sample_envelope("one", pair.a.id().to_base58(), pair.b.id().to_base58());
  const RequestId id = pair.a.send(pair.b.id(), {envelope});
  const auto response = pair.a.wait_for<InboundResponse>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, id);
  EXPECT_EQ(response->response, (DirectPayloadResponse{true, "b:one"}));
  const auto request = pair.b.wait_for<InboundRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->peer, pair.a.id());
  EXPECT_EQ(request->request.envelope, envelope);
  // The event carries the id of the inbound request as b knows it, so it is matched against b's
  // own request and not against the id that a got from send.
  EXPECT_TRUE(pair.b.wait_for<ResponseSent>(
      [&](const ResponseSent& s) { return s.request_id == request->request_id; }));

  // b answers back on the connection a opened: b has no address of a.
  pair.b.send(pair.a.id(), {sample_envelope("back")});
  const auto back = pair.b.wait_for<InboundResponse>();
  ASSERT_TRUE(back);
  // No responder was set on a, so this is the reply a gives by default.
  EXPECT_EQ(back->response.ack_message, std::string(kDeliveredAck));
  EXPECT_EQ(pair.a.io().call([&] { return pair.a.swarm().connection_count(); }), 1U);

  // 32 in flight at once: each reply goes to its own request.
  std::map<RequestId, std::string> sent;
  // The requests are sent before the first reply is awaited, and replies may come in any order.
  // The map from id to name tells which text each must carry; sent.at throws on an id that was
  // never issued.
  for (int i = 0; i < 32; ++i) {
    const std::string name = i == 5 ? "no" : "m" + std::to_string(i);
    sent[pair.a.send(pair.b.id(), {sample_envelope(name)})] = name;
  }
  for (int i = 0; i < 32; ++i) {
    const auto r = pair.a.wait_for<InboundResponse>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response.ack_message, "b:" + sent.at(r->request_id));
    EXPECT_EQ(r->response.accepted, sent.at(r->request_id) != "no");
  }
}

TEST(Swarm, WithoutAnAddressNothingIsOpened) {
  TestNode node;
  const auto stranger = PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
  // Sending returns an id even though no address is known; the failure follows as an event with
  // the same id.
  const RequestId id = node.send(stranger, {sample_envelope("x")});
  const auto failure = node.wait_for<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->request_id, id);
  EXPECT_EQ(failure->kind, FailureKind::DialFailure);
  EXPECT_EQ(node.io().call([&] { return node.swarm().connection_count(); }), 0U);
}

TEST(Swarm, DeadAddressesDoNotStopTheDial) {
  TestNode b;
  const std::string good = b.listen_loopback();
  TestNode a;
  a.io().call([&] {
    // Twelve dead addresses go in before the good one, so the dial has to get past refused
    // connections to succeed.
    for (int port = 1; port <= 12; ++port) {  // nothing listens on these
      a.swarm().add_address(b.id(), "/ip4/127.0.0.1/tcp/" + std::to_string(port));
    }
    return a.swarm().add_address(b.id(), good);
  });
  a.send(b.id(), {sample_envelope("late")});
  EXPECT_TRUE(a.wait_for<InboundResponse>());
}

// Builds an envelope whose request encodes to exactly `size` bytes. The empty payload has a
// one-byte text header, while one of 65,536 bytes or more has five, hence the 4 taken off. With a
// base of 200, a size of 100,204 gives 100,000 letters: 200 + 4 + 100,000. A size that leaves
// fewer than 65,536 letters would miss the target.
P2PMessageEnvelope envelope_of_encoded_size(std::size_t size) {
  auto envelope = sample_envelope("big");
  envelope.payload_json.clear();
  const std::size_t base_size = SyncCodec::encode_request({envelope}).size();
  envelope.payload_json.assign(size - base_size - 4, 'p');
  return envelope;
}

TEST(Swarm, RequestLimitHoldsOverTheStream) {
  Pair pair;
  pair.a.send(pair.b.id(), {envelope_of_encoded_size(SyncCodec::kRequestLimit)});
  const auto ok = pair.a.wait_for<InboundResponse>();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->response.accepted);
  const auto whole = pair.b.wait_for<InboundRequest>();
  ASSERT_TRUE(whole);
  // Encoding the received request again must give the full limit, which shows that nothing was cut
  // on the way.
  EXPECT_EQ(SyncCodec::encode_request(whole->request).size(), SyncCodec::kRequestLimit);

  const RequestId id =
      pair.a.send(pair.b.id(), {envelope_of_encoded_size(SyncCodec::kRequestLimit + 1)});
  const auto inbound = pair.b.wait_for<InboundFailure>();
  ASSERT_TRUE(inbound);
  // b stops reading at the limit, so the message ends one byte early and fails as a read error on
  // b, while a sees its own request fail.
  EXPECT_EQ(inbound->kind, FailureKind::Io);
  const auto outbound = pair.a.wait_for<OutboundFailure>();
  ASSERT_TRUE(outbound);
  EXPECT_EQ(outbound->request_id, id);
  EXPECT_EQ(pair.b.count<InboundRequest>(), 0U);  // the cut request was never handed on
}

TEST(Swarm, DroppedReplyHandleAndClosedConnection) {
  Pair pair;
  // Returning nothing leaves the request unanswered, with its reply handle kept alive by the node.
  pair.b.responder = [](const InboundRequest&) -> std::optional<DirectPayloadResponse> {
    return std::nullopt;  // held in held_channels
  };
  pair.a.send(pair.b.id(), {sample_envelope("drop")});
  ASSERT_TRUE(pair.b.wait_for<InboundRequest>());
  pair.b.io().call([&] {
    // Destroying the handle is what reports the omission. It happens on b's io thread, where the
    // handles are used.
    pair.b.held_channels.clear();
    return 0;
  });
  const auto omission = pair.b.wait_for<InboundFailure>();
  ASSERT_TRUE(omission);
  EXPECT_EQ(omission->kind, FailureKind::ResponseOmission);
  // Taking this failure here matters: otherwise the wait after b.stop() would pick it up in place
  // of the second request's.
  EXPECT_TRUE(pair.a.wait_for<OutboundFailure>());

  // A held request whose peer goes away fails on the requester's side as closed.
  pair.a.send(pair.b.id(), {sample_envelope("held")});
  ASSERT_TRUE(pair.b.wait_for<InboundRequest>());
  pair.b.stop();
  const auto closed = pair.a.wait_for<OutboundFailure>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, FailureKind::ConnectionClosed);
}

TEST(Swarm, ExchangesBeyondTheLimitInFlightAreReset) {
  SwarmSettings lenient;
  // a's own limit is raised above 101 so that it lets the whole batch out and b's default limit is
  // the one under test.
  lenient.max_exchanges_per_connection = 200;
  Pair pair(lenient, SwarmSettings{});
  pair.b.responder = [](const InboundRequest&) -> std::optional<DirectPayloadResponse> {
    return std::nullopt;
  };
  for (int i = 0; i < 101; ++i) pair.a.send(pair.b.id(), {sample_envelope(std::to_string(i))});
  // Taking exactly 100 requests empties b's queue, so the zero count below proves that number 101
  // never reached the responder.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.b.wait_for<InboundRequest>()) << i;
  const auto dropped = pair.a.wait_for<OutboundFailure>();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(pair.b.count<InboundRequest>(), 0U);
  // Answering the held ones still works.
  pair.b.io().call([&] {
    for (auto& channel : pair.b.held_channels) {
      // Sending consumes the handle, so clearing the list afterwards drops only handles already
      // used and causes no omissions.
      pair.b.swarm().send_response(std::move(channel), {true, "late"});
    }
    pair.b.held_channels.clear();
    return 0;
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.a.wait_for<InboundResponse>()) << i;
}

// Writes of every size, made faster than the window lets them out: frames cross the writes
// and the encrypted messages, and the FIN waits behind the data. The bytes arrive unchanged.
TEST(Swarm, StreamBytesArriveWholeAndInOrder) {
  std::promise<base::Bytes> received;  // outlives the nodes' threads
  Pair pair;
  const std::string protocol = "/tavrix-test/bytes/1.0.0";
  pair.b.io().call([&] {
    pair.b.swarm().internals().set_protocol_handler(
        protocol, [&received](const Swarm::Impl::StreamPtr& stream, const PeerId&, ConnectionId) {
          auto collected = std::make_shared<base::Bytes>();
          // The stream stores this handler, so a strong pointer inside it would make the stream
          // keep itself alive.
          std::weak_ptr<detail::Stream> weak = stream;
          stream->set_handler([weak, collected, &received] {
            auto s = weak.lock();
            if (!s || s->is_reset()) return;
            collected->insert(collected->end(), s->readable().begin(), s->readable().end());
            // The bytes are copied before they are consumed, since consuming removes them from
            // readable(). It also makes room for the sender to continue.
            s->consume(s->readable().size());
            // The result is handed over only once the other side has closed its end and the data
            // before it has been collected.
            if (!s->read_closed()) return;
            s->set_handler(nullptr);
            received.set_value(*collected);
          });
        });
    return 0;
  });
  // The sizes add up to 468,310 bytes, more than a 256 KiB window, so the writer has to wait for
  // window updates midway.
  const std::size_t sizes[] = {1, 12, 16 * 1024, 16 * 1024 + 1, 65519, 3, 300'000, 70'001, 5};
  base::Bytes sent;
  std::vector<base::Bytes> pieces;
  for (const std::size_t size : sizes) {
    base::Bytes piece;
    for (std::size_t i = 0; i < size; ++i) {
      // The value depends on the offset in the whole transfer and repeats after 251 bytes: offset
      // 1 gives 7, offset 36 gives 1. A lost or swapped 16 KiB block shifts the pattern by 69
      // places and is noticed.
      piece.push_back(static_cast<std::uint8_t>((sent.size() + i) * 7 % 251));
    }
    sent.insert(sent.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  pair.a.io().call([&] {
    pair.a.swarm().internals().open_stream(
        pair.b.id(), protocol,
        [&pieces](std::expected<Swarm::Impl::StreamPtr, StreamFailure> opened, ConnectionId) {
          ASSERT_TRUE(opened);
          // The pieces are written in one go, without waiting for the window, so the stream must
          // queue what does not fit and keep its order.
          for (const auto& piece : pieces) ASSERT_TRUE((*opened)->write(piece));
          (*opened)->close_write();
        });
    return 0;
  });
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto got = future.get();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// Window updates are held back while more than 16 MiB lie unread on a connection, and given
// once the reader catches up: no peer can make a node buffer more than that.
TEST(Swarm, UnreadDataAboveTheLimitHoldsBackWindowUpdates) {
  constexpr std::size_t kWindow = 256 * 1024;
  constexpr int kIdle = 66;  // 66 full windows unread: 16.5 MiB
  Pair pair;
  const std::string protocol = "/tavrix-test/sink/1.0.0";
  std::vector<Swarm::Impl::StreamPtr> idle;  // b's io thread only
  std::atomic<std::size_t> read{0};
  std::atomic<bool> read_to_end{false};
  pair.b.io().call([&] {
    pair.b.swarm().internals().set_protocol_handler(
        protocol, [&](const Swarm::Impl::StreamPtr& stream, const PeerId&, ConnectionId) {
          // Streams are told apart by arrival: the first 66 are parked without a handler, and the
          // next one gets the reader. The idle streams must therefore be opened first.
          if (idle.size() < kIdle) {
            idle.push_back(stream);  // never read
            return;
          }
          std::weak_ptr<detail::Stream> weak = stream;
          stream->set_handler([weak, &read, &read_to_end] {
            auto s = weak.lock();
            if (!s || s->is_reset()) return;
            // Counted before consuming, because consume() empties what readable() returns.
            read += s->readable().size();
            s->consume(s->readable().size());
            if (s->read_closed()) read_to_end = true;
          });
        });
    return 0;
  });
  const auto send = [&](std::size_t bytes) {
    // `bytes` is captured by value, because the stream may open after this call has returned.
    pair.a.io().call([&, bytes] {
      pair.a.swarm().internals().open_stream(
          pair.b.id(), protocol,
          [bytes](std::expected<Swarm::Impl::StreamPtr, StreamFailure> opened, ConnectionId) {
            ASSERT_TRUE(opened);
            (*opened)->write(base::Bytes(bytes, 0x5a));
            (*opened)->close_write();
          });
      return 0;
    });
  };
  const auto unread = [&] {
    // The idle list belongs to b's io thread, so the sum is taken there.
    return pair.b.io().call([&] {
      std::size_t n = 0;
      for (const auto& stream : idle) n += stream->readable().size();
      return n;
    });
  };
  // Each window also carried the stream's protocol negotiation (under 64 bytes).
  constexpr std::size_t kData = kWindow - 64;
  // The extra 1000 bytes make sure each window is filled to the end, with the rest waiting on a's
  // side.
  for (int i = 0; i < kIdle; ++i) send(kWindow + 1000);
  // Waits up to 20 seconds (400 times 50 ms). The target is 66 times 262,080, or 17,297,280 bytes,
  // above the 16,777,216 of the limit.
  for (int i = 0; i < 400 && unread() < kIdle * kData; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(unread(), std::size_t{16} * 1024 * 1024);

  // The reader's stream gets its first window, and no update for it.
  send(4 * kWindow);
  for (int i = 0; i < 400 && read < kData; ++i) std::this_thread::sleep_for(50ms);
  const std::size_t first = read;
  // The reader has consumed its whole first window, so an update would normally let more in. The
  // pause gives such an update time to show; the count must not move.
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(first, kData);
  EXPECT_EQ(read, first);

  // Reading four idle streams brings the unread bytes under the limit: the rest comes.
  pair.b.io().call([&] {
    // Four windows less leaves about 62 unread, or 15.5 MiB, which is below the limit.
    for (int i = 0; i < 4; ++i) idle[i]->consume(idle[i]->readable().size());
    return 0;
  });
  for (int i = 0; i < 400 && !read_to_end; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(read_to_end);
  // The count must be exact, 1,048,576 bytes: the held-back data was delayed, neither lost nor
  // repeated.
  EXPECT_EQ(read, 4 * kWindow);
  pair.b.io().call([&] {
    // The last references to the parked streams are released on b's io thread while the node still
    // runs.
    idle.clear();
    return 0;
  });
}

TEST(Swarm, ListenAddresses) {
  TestNode node;
  const auto refused = node.io().call([&] { return node.swarm().listen("/ip6/::1/tcp/0"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Peer error: Multiaddr is not supported: /ip6/::1/tcp/0");
  EXPECT_FALSE(node.io().call([&] { return node.swarm().listen("/ip4/1.2.3/tcp/0"); }));

  ASSERT_TRUE(node.io().call([&] { return node.swarm().listen("/ip4/0.0.0.0/tcp/0"); }));
  const auto local = detail::local_ipv4_addresses();
  std::vector<std::string> reported;
  for (std::size_t i = 0; i < local.size(); ++i) {
    auto event = node.wait_for<NewListenAddr>();
    ASSERT_TRUE(event);
    reported.push_back(event->address);
  }
  const auto port = reported.at(0).substr(reported.at(0).rfind('/') + 1);
  EXPECT_NE(port, "0");
  EXPECT_NE(std::find(reported.begin(), reported.end(), "/ip4/127.0.0.1/tcp/" + port),
            reported.end());
  EXPECT_EQ(node.io().call([&] { return node.swarm().listen_addresses(); }), reported);
}

// Inside a network namespace of its own (see NetlinkReportsAddressChanges).
TEST(SwarmNamespace, AddressesComeAndGo) {
  // This test changes the addresses of lo, so it runs only when the variable set by the launching
  // test says that it is in a namespace of its own.
  if (std::getenv("TAVRIX_IN_NETNS") == nullptr) GTEST_SKIP() << "run inside a namespace";
  TestNode node;
  ASSERT_TRUE(node.io().call([&] { return node.swarm().listen("/ip4/0.0.0.0/tcp/4100"); }));
  const auto first = node.wait_for<NewListenAddr>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, "/ip4/127.0.0.1/tcp/4100");
  // The new address must be announced without another call to listen().
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  const auto added = node.wait_for<NewListenAddr>();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->address, "/ip4/10.77.0.1/tcp/4100");
  ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo"), 0);
  const auto gone = node.wait_for<ExpiredListenAddr>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->address, "/ip4/10.77.0.1/tcp/4100");
}

TEST(Swarm, NetlinkReportsAddressChanges) {
  // Re-runs the test above in a namespace where loopback is the only interface.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // unshare -r maps the user to root inside the namespace, which allows the address changes, and
  // -n gives it a network where lo starts down. The binary's path arrives in the shell as $0, and
  // exec makes the test's exit status the command's own. Without the variable the inner test would
  // skip, and that also exits with 0.
  const std::string command =
      "unshare -rn sh -c 'ip link set lo up && TAVRIX_IN_NETNS=1 exec \"$0\" "
      "--gtest_filter=SwarmNamespace.AddressesComeAndGo' '" +
      self + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace tavrix::connect::testing
