// Against js-libp2p (both on 127.0.0.1): Noise and yamux come up in both dial directions, sync
// exchanges pass both ways, identities are checked, and time-outs, pings and idle close work.
#include <gtest/gtest.h>

#include "connect_test_support.hpp"

namespace tavrix::connect::testing {
namespace {

TEST(JsInterop, WeDialJsAndExchange) {
  JsPeer js;
  TestNode node;
  const auto js_id = PeerId::from_base58(js.peer_id()).value();
  // tcp_address() has no /p2p/ part, so the expected id is given separately. The swarm lives on
  // the io thread, hence the call() around every use of it.
  ASSERT_TRUE(node.io().call([&] { return node.swarm().add_address(js_id, js.tcp_address()); }));

  const auto envelope = sample_envelope("first", node.id().to_base58(), js.peer_id());
  const RequestId id = node.send(js_id, {envelope});
  const auto response = node.wait_for<InboundResponse>();
  // count() is asked first because wait_for() on a failure that never came would hold the test for
  // its full time-out.
  ASSERT_TRUE(response) << (node.count<OutboundFailure>() ? node.wait_for<OutboundFailure>()->detail
                                                          : "");
  EXPECT_EQ(response->request_id, id);
  EXPECT_EQ(response->peer, js_id);
  // The js peer answers with "js:" and the envelope's id.
  EXPECT_EQ(response->response, (DirectPayloadResponse{true, "js:first"}));

  // js saw our envelope field for field, from our authenticated id.
  const auto seen = js.wait_for("request");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("from"), node.id().to_base58());
  EXPECT_EQ(seen->at("envelope"), envelope_json(envelope));

  // The connection is reused for the next exchanges, several at once.
  std::vector<RequestId> ids;
  // All eight are sent before any answer is awaited, so they are under way together and may be
  // answered in any order.
  for (int i = 0; i < 8; ++i) ids.push_back(node.send(js_id, {sample_envelope(std::to_string(i))}));
  for (int i = 0; i < 8; ++i) {
    auto more = node.wait_for<InboundResponse>();
    ASSERT_TRUE(more);
    // The position of request_id in `ids` is the number used as envelope id: an answer to ids[3]
    // must read "js:3". An unknown id gives position 8, and "js:8" matches no answer.
    EXPECT_EQ(
        more->response.ack_message,
        "js:" + std::to_string(std::find(ids.begin(), ids.end(), more->request_id) - ids.begin()));
  }
  // Nine exchanges have passed by now, all over a single connection.
  EXPECT_EQ(node.io().call([&] { return node.swarm().connection_count(); }), 1U);
  // This event was recorded at the start. wait_for() leaves events of other types in the queue, so
  // it can still be fetched here.
  const auto established = node.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established);
  EXPECT_EQ(established->peer, js_id);
  EXPECT_TRUE(established->dialer);
}

// A request larger than the first send window leaves its tail queued when the stream is closed;
// js-libp2p drops the data of a frame that also carries FIN, so the FIN must travel alone.
TEST(JsInterop, RequestLargerThanOneWindowArrivesWhole) {
  JsPeer js;
  TestNode node;
  const auto js_id = PeerId::from_base58(js.peer_id()).value();
  node.io().call([&] { return node.swarm().add_address(js_id, js.tcp_address()); });
  auto envelope = sample_envelope("large");
  // The payload stays valid JSON. At 600 KiB it is more than twice yamux's initial window of 256
  // KiB, so the node has to wait for window updates before it can send the rest.
  envelope.payload_json = R"({"note":")" + std::string(600 * 1024, 'n') + R"("})";
  node.send(js_id, {envelope});
  const auto response = node.wait_for<InboundResponse>();
  // Without a response, the error reported by the js handler, if there is one, becomes the failure
  // text.
  ASSERT_TRUE(response) << js.wait_for("handler-error", 1s).value_or(nlohmann::json{}).dump();
  EXPECT_EQ(response->response.ack_message, "js:large");
  const auto seen = js.wait_for("request");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("envelope"), envelope_json(envelope));
}

TEST(JsInterop, JsDialsUsAndExchanges) {
  JsPeer js;
  TestNode node;
  // Set before listening starts, because the responder runs on the io thread and no request can
  // arrive until then.
  node.responder = [](const InboundRequest& request) {
    return DirectPayloadResponse{true, "ours:" + request.request.envelope.id};
  };
  const std::string address = node.listen_loopback();
  const auto envelope = sample_envelope("from-js", js.peer_id(), node.id().to_base58());
  // The address ends in /p2p/ and our id, which tells js whom to expect.
  js.send({{"op", "request"}, {"id", 1}, {"addr", address}, {"envelope", envelope_json(envelope)}});
  const auto response = js.wait_for("response");
  ASSERT_TRUE(response) << js.wait_for("error", 1s).value_or(nlohmann::json{}).dump();
  EXPECT_EQ(response->at("response"),
            (nlohmann::json{{"accepted", true}, {"ack_message", "ours:from-js"}}));

  // The event is recorded even though the responder has already answered the request.
  const auto request = node.wait_for<InboundRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->peer.to_base58(), js.peer_id());  // authenticated by Noise
  EXPECT_EQ(request->request.envelope, envelope);
  EXPECT_TRUE(node.wait_for<ResponseSent>());
  const auto established = node.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established);
  // The same event as when we dial, with the flag telling the two directions apart.
  EXPECT_FALSE(established->dialer);
}

TEST(JsInterop, WrongDialledIdIsRefused) {
  JsPeer js;
  TestNode node;
  const auto someone_else = PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
  // The address is the js peer's, filed under a different id. TCP connects, and the mismatch comes
  // out when js proves its own id.
  node.io().call([&] { return node.swarm().add_address(someone_else, js.tcp_address()); });
  const RequestId id = node.send(someone_else, {sample_envelope("x")});
  const auto failure = node.wait_for<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->request_id, id);
  EXPECT_EQ(failure->kind, FailureKind::DialFailure);
  // The detail names the id that was actually found at the address.
  EXPECT_NE(failure->detail.find(js.peer_id()), std::string::npos) << failure->detail;
  // The mismatched connection must not stay behind, neither under the dialled id nor under the
  // real one.
  EXPECT_EQ(node.io().call([&] { return node.swarm().connection_count(); }), 0U);
  EXPECT_EQ(node.count<InboundResponse>(), 0U);
}

TEST(JsInterop, UnansweredRequestTimesOutAtTenSeconds) {
  // In this mode the js peer takes requests and leaves them unanswered.
  JsPeer js({"--silent"});
  TestNode node;  // the default ten-second exchange time-out
  const auto js_id = PeerId::from_base58(js.peer_id()).value();
  node.io().call([&] { return node.swarm().add_address(js_id, js.tcp_address()); });
  // Taken before send(), so the measured time includes dialling as well as the wait for an answer.
  const auto start = std::chrono::steady_clock::now();
  node.send(js_id, {sample_envelope("never")});
  // Waits longer than the default 20 seconds, to leave room beyond the exchange time-out.
  const auto failure = node.wait_for<OutboundFailure>(nullptr, 30s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // Shows that the time-out came from the missing answer and not from a request lost on the way.
  EXPECT_TRUE(js.wait_for("request"));  // it did arrive
}

TEST(JsInterop, KeepAlivePingsAreAnswered) {
  JsPeer js({"--keepalive", "100"});
  TestNode node;
  const auto js_id = PeerId::from_base58(js.peer_id()).value();
  node.io().call([&] { return node.swarm().add_address(js_id, js.tcp_address()); });
  // The exchange brings the connection up; until then there is nothing to ping.
  node.send(js_id, {sample_envelope("ping")});
  ASSERT_TRUE(node.wait_for<InboundResponse>());
  // js measures a round-trip time only from answered pings (-1 until then).
  bool answered = false;
  // Asks up to 50 times with 100 ms between, so slow pings get at least five seconds. An empty
  // list means js has no connection to report, and a value of 0 or more ends the loop.
  for (int i = 0; i < 50 && !answered; ++i) {
    std::this_thread::sleep_for(100ms);
    js.send({{"op", "rtt"}});
    const auto rtt = js.wait_for("rtt");
    ASSERT_TRUE(rtt);
    answered = !rtt->at("values").empty() && rtt->at("values").at(0).get<double>() >= 0;
  }
  EXPECT_TRUE(answered);
}

TEST(JsInterop, IdleConnectionCloses) {
  JsPeer js;
  SwarmSettings settings;
  // The settings are passed to the constructor, so the shorter time must be set before the node is
  // built.
  settings.idle_timeout = 300ms;
  TestNode node(settings);
  const auto js_id = PeerId::from_base58(js.peer_id()).value();
  node.io().call([&] { return node.swarm().add_address(js_id, js.tcp_address()); });
  node.send(js_id, {sample_envelope("idle")});
  ASSERT_TRUE(node.wait_for<InboundResponse>());
  // Waits for the event instead of sleeping for 300 ms, since the idle time begins at some point
  // after the exchange.
  const auto closed = node.wait_for<ConnectionClosed>();
  ASSERT_TRUE(closed);
  // The reason separates this from a connection closed by an error or by js.
  EXPECT_EQ(closed->reason, "idle");
  EXPECT_EQ(node.io().call([&] { return node.swarm().connection_count(); }), 0U);
}

}  // namespace
}  // namespace tavrix::connect::testing
