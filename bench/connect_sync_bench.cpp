// Companion link throughput: sync round trips on one connection (one at a time and 32 in
// flight) and one-stream bulk transfer of 1 GiB, for ours<->ours, ours<->js-libp2p and
// js<->js. Run by connect_sync.sh, which adds OpenSSL's ChaCha20-Poly1305 figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "connect_test_support.hpp"
#include "swarm_impl.hpp"

namespace tavrix::connect::testing {
namespace {

constexpr std::string_view kBulk = "/tavrix-bench/bulk/1.0.0";
constexpr std::uint64_t kBulkBytes = 1ULL << 30;
constexpr int kRoundTrips = 2000;

DirectPayloadRequest bench_request() {
  return {sample_envelope("4b9a0c7e-1d2f-4a3b-9c8d-7e6f5a4b3c2d", std::string(52, 'f'),
                          std::string(52, 't'))};
}

// Bulk sink: counts a stream to its end, answers the count (8 bytes, big-endian) and closes.
void serve_bulk(TestNode& node) {
  node.io().call([&] {
    node.swarm().internals().set_protocol_handler(
        std::string(kBulk), [](const Swarm::Impl::StreamPtr& stream, const PeerId&, ConnectionId) {
          auto total = std::make_shared<std::uint64_t>(0);
          std::weak_ptr<detail::Stream> weak = stream;
          auto on_event = [weak, total] {
            auto s = weak.lock();
            if (!s || s->is_reset()) return;
            *total += s->readable().size();
            s->consume(s->readable().size());
            if (!s->read_closed()) return;
            base::Bytes reply(8);
            for (int i = 0; i < 8; ++i)
              reply[i] = static_cast<std::uint8_t>(*total >> (56 - 8 * i));
            s->set_handler(nullptr);
            s->write(reply);
            s->close_write();
          };
          stream->set_handler(on_event);
          on_event();
        });
    return 0;
  });
}

// Sends `bytes` on one bulk stream from `node` to `peer`; returns seconds.
double send_bulk(TestNode& node, const PeerId& peer, std::uint64_t bytes) {
  std::promise<std::uint64_t> done;
  auto future = done.get_future();
  const auto start = std::chrono::steady_clock::now();
  node.io().call([&] {
    node.swarm().internals().open_stream(
        peer, std::string(kBulk),
        [&done, bytes](std::expected<Swarm::Impl::StreamPtr, StreamFailure> opened, ConnectionId) {
          if (!opened) {
            done.set_value(0);
            return;
          }
          const auto& stream = *opened;
          auto block = std::make_shared<base::Bytes>(1 << 20, 7);
          auto sent = std::make_shared<std::uint64_t>(0);
          auto reply = std::make_shared<base::Bytes>();
          std::weak_ptr<detail::Stream> weak = stream;
          auto on_event = [weak, block, sent, reply, bytes, &done] {
            auto s = weak.lock();
            if (!s) return;
            if (s->is_reset()) return done.set_value(0);
            while (*sent < bytes && s->unsent() < block->size()) {
              const auto n = std::min<std::uint64_t>(block->size(), bytes - *sent);
              s->write(base::ByteView(*block).first(n));
              *sent += n;
              if (*sent == bytes) s->close_write();
            }
            const auto readable = s->readable();
            reply->insert(reply->end(), readable.begin(), readable.end());
            s->consume(readable.size());
            if (s->read_closed() && reply->size() == 8) {
              std::uint64_t total = 0;
              for (auto b : *reply) total = (total << 8) | b;
              s->set_handler(nullptr);
              done.set_value(total);
            }
          };
          stream->set_handler(on_event);
          on_event();
        });
    return 0;
  });
  const auto received = future.get();
  if (received != bytes) throw std::runtime_error("bulk transfer incomplete");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` round trips with `parallel` in flight from `node` to `peer`; returns seconds.
double round_trips(TestNode& node, const PeerId& peer, int count, int parallel) {
  const auto start = std::chrono::steady_clock::now();
  int started = 0;
  for (; started < parallel; ++started) node.send(peer, bench_request());
  for (int done = 0; done < count; ++done) {
    if (!node.wait_for<InboundResponse>(nullptr, 30s)) throw std::runtime_error("no response");
    if (started < count) {
      node.send(peer, bench_request());
      ++started;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct OursPair {
  OursPair() : client(), server() {
    serve_bulk(server);
    const std::string address = server.listen_loopback();
    client.io().call([&] { return client.swarm().add_address(server.id(), address); });
    round_trips(client, server.id(), 10, 1);  // connect and warm up
  }
  TestNode client;
  TestNode server;
};

struct OursToJs {
  OursToJs() {
    js_id = PeerId::from_base58(js.peer_id()).value();
    client.io().call([&] { return client.swarm().add_address(js_id, js.tcp_address()); });
    round_trips(client, js_id, 10, 1);
  }
  JsPeer js;
  TestNode client;
  PeerId js_id = PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
};

struct JsPair {
  JsPeer client;
  JsPeer server;
  double run(nlohmann::json command) {
    command["addr"] = server.address();
    command["id"] = 1;
    client.send(command);
    const auto result = client.wait_for("bench", 600s);
    if (!result) throw std::runtime_error("the js benchmark failed");
    return result->at("seconds").get<double>();
  }
};

nlohmann::json envelope_json() {
  const auto e = bench_request().envelope;
  return {
      {"id", e.id},          {"from_peer", e.from_peer},       {"to_peer", e.to_peer},
      {"kind", e.kind},      {"payload_json", e.payload_json}, {"sha256_digest", e.sha256_digest},
      {"sent_at", e.sent_at}};
}

template <typename Run>
void timed(benchmark::State& state, double items, double bytes, Run run) {
  for (auto _ : state) state.SetIterationTime(run());
  if (items > 0)
    state.counters["round_trips_per_s"] = benchmark::Counter(
        items * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_RoundTrips_OursOurs(benchmark::State& state) {
  static OursPair pair;
  const int parallel = static_cast<int>(state.range(0));
  timed(state, kRoundTrips, 0,
        [&] { return round_trips(pair.client, pair.server.id(), kRoundTrips, parallel); });
}
void BM_RoundTrips_OursJs(benchmark::State& state) {
  static OursToJs pair;
  const int parallel = static_cast<int>(state.range(0));
  timed(state, kRoundTrips, 0,
        [&] { return round_trips(pair.client, pair.js_id, kRoundTrips, parallel); });
}
void BM_RoundTrips_JsJs(benchmark::State& state) {
  static JsPair pair;
  const int parallel = static_cast<int>(state.range(0));
  timed(state, kRoundTrips, 0, [&] {
    return pair.run({{"op", "bench-requests"},
                     {"count", kRoundTrips},
                     {"parallel", parallel},
                     {"envelope", envelope_json()}});
  });
}
void BM_Bulk_OursOurs(benchmark::State& state) {
  static OursPair pair;
  timed(state, 0, kBulkBytes, [&] { return send_bulk(pair.client, pair.server.id(), kBulkBytes); });
}
void BM_Bulk_OursJs(benchmark::State& state) {
  static OursToJs pair;
  timed(state, 0, kBulkBytes, [&] { return send_bulk(pair.client, pair.js_id, kBulkBytes); });
}
void BM_Bulk_JsJs(benchmark::State& state) {
  static JsPair pair;
  timed(state, 0, kBulkBytes, [&] {
    return pair.run({{"op", "bench-bulk"}, {"bytes", kBulkBytes}});
  });
}

BENCHMARK(BM_RoundTrips_OursOurs)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrips_OursJs)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrips_JsJs)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_OursOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_OursJs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_JsJs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrix::connect::testing
