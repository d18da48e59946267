// Companion link throughput: sync round trips on one connection (one at a time and 32 in
// flight) and one-stream bulk transfer of 1 GiB, for ours->ours, ours->js-libp2p, js->ours and
// js->js (the first named dials and sends). Run by connect_sync.sh, which adds OpenSSL's
// ChaCha20-Poly1305 figure. BM_Bulk_SealedTcp is what this machine allows any such link: two
// threads sealing and opening full Noise messages over loopback TCP with the same cipher calls,
// and nothing else (no muxing, no flow control, no event loop).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "connect_test_support.hpp"
#include "noise.hpp"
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
  // Shared with the io thread, which may outlive a wait that gave up.
  struct Transfer {
    std::promise<std::optional<std::uint64_t>> done;
    bool finished = false;
    std::uint64_t sent = 0;
    base::Bytes reply;
    void finish(detail::Stream* stream, std::optional<std::uint64_t> count) {
      if (finished) return;
      finished = true;
      if (stream) stream->set_handler(nullptr);
      done.set_value(count);
    }
  };
  auto transfer = std::make_shared<Transfer>();
  auto future = transfer->done.get_future();
  const auto start = std::chrono::steady_clock::now();
  node.io().call([&] {
    node.swarm().internals().open_stream(
        peer, std::string(kBulk),
        [transfer, bytes](std::expected<Swarm::Impl::StreamPtr, StreamFailure> opened,
                          ConnectionId) {
          if (!opened) return transfer->finish(nullptr, std::nullopt);
          const auto& stream = *opened;
          auto block = std::make_shared<base::Bytes>(1 << 20, 7);
          std::weak_ptr<detail::Stream> weak = stream;
          auto on_event = [weak, block, transfer, bytes] {
            auto s = weak.lock();
            if (!s) return;
            if (s->is_reset()) return transfer->finish(s.get(), std::nullopt);
            while (transfer->sent < bytes && s->unsent() < block->size()) {
              const auto n = std::min<std::uint64_t>(block->size(), bytes - transfer->sent);
              s->write(base::ByteView(*block).first(n));
              transfer->sent += n;
              if (transfer->sent == bytes) s->close_write();
            }
            const auto readable = s->readable();
            transfer->reply.insert(transfer->reply.end(), readable.begin(), readable.end());
            s->consume(readable.size());
            if (s->read_closed() && transfer->reply.size() == 8) {
              std::uint64_t total = 0;
              for (auto b : transfer->reply) total = (total << 8) | b;
              transfer->finish(s.get(), total);
            }
          };
          stream->set_handler(on_event);
          on_event();
        });
    return 0;
  });
  if (future.wait_for(600s) != std::future_status::ready) {
    throw std::runtime_error("bulk transfer stalled");
  }
  const auto received = future.get();
  if (received != bytes) {
    throw std::runtime_error(received ? "bulk transfer incomplete: the receiver counted " +
                                            std::to_string(*received) + " bytes"
                                      : std::string("bulk stream failed or reset"));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` round trips with `parallel` in flight from `node` to `peer`; returns seconds.
double round_trips(TestNode& node, const PeerId& peer, int count, int parallel) {
  const auto start = std::chrono::steady_clock::now();
  int started = 0;
  for (; started < parallel; ++started) node.send(peer, bench_request());
  for (int done = 0; done < count; ++done) {
    if (!node.wait_for<InboundResponse>(nullptr, 30s)) {
      const auto failure = node.wait_for<OutboundFailure>(nullptr, 0s);
      throw std::runtime_error("no response: " + (failure ? failure->detail : "time-out"));
    }
    if (started < count) {
      node.send(peer, bench_request());
      ++started;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds this process has used, all threads.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `bytes` in full Noise messages from one thread to another over loopback TCP, sealed and
// opened as the link does; returns seconds.
double sealed_tcp(std::uint64_t bytes) {
  noise::Key key{};
  key.fill(0x42);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket sender(io);
  asio::ip::tcp::socket receiver(io);
  sender.connect(acceptor.local_endpoint());
  acceptor.accept(receiver);
  sender.set_option(asio::ip::tcp::no_delay(true));
  const std::size_t messages = (bytes + noise::kMaxPlaintext - 1) / noise::kMaxPlaintext;
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    noise::CipherState cipher(key);
    base::Bytes sealed(noise::kMaxMessage);
    base::Bytes plain(noise::kMaxPlaintext);
    for (std::size_t i = 0; i < messages; ++i) {
      std::uint8_t length[2];
      asio::read(receiver, asio::buffer(length));
      const std::size_t n = (std::size_t{length[0]} << 8) | length[1];
      asio::read(receiver, asio::buffer(sealed.data(), n));
      if (!cipher.decrypt({}, base::ByteView(sealed).first(n), plain)) {
        throw std::runtime_error("bad tag");
      }
    }
  });
  noise::CipherState cipher(key);
  base::Bytes message(2 + noise::kMaxMessage);
  message[0] = message[1] = 0xff;
  const base::Bytes plain(noise::kMaxPlaintext, 7);
  for (std::size_t i = 0; i < messages; ++i) {
    if (!cipher.encrypt_into({}, plain, std::span(message).subspan(2))) {
      throw std::runtime_error("sealing failed");
    }
    asio::write(sender, asio::buffer(message));
  }
  reader.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A node answering sync requests and sinking bulk streams, listening on 127.0.0.1.
struct OursServer {
  OursServer() {
    serve_bulk(node);
    address = node.listen_loopback();
  }
  TestNode node;
  std::string address;
};

struct OursPair {
  OursPair() {
    client.io().call([&] { return client.swarm().add_address(server.node.id(), server.address); });
    round_trips(client, server.node.id(), 10, 1);  // connect and warm up
  }
  OursServer server;
  TestNode client;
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

nlohmann::json envelope_json() {
  const auto e = bench_request().envelope;
  return {
      {"id", e.id},          {"from_peer", e.from_peer},       {"to_peer", e.to_peer},
      {"kind", e.kind},      {"payload_json", e.payload_json}, {"sha256_digest", e.sha256_digest},
      {"sent_at", e.sent_at}};
}

// Runs one benchmark command on the js peer `client` against `address`; returns seconds.
double run_js(JsPeer& client, const std::string& address, nlohmann::json command) {
  command["addr"] = address;
  command["id"] = 1;
  client.send(command);
  for (auto waited = 0s; waited < 600s; ++waited) {
    if (auto result = client.wait_for("bench", 1s)) {
      if (result->contains("received") && result->at("received") != command.value("bytes", 0ULL)) {
        throw std::runtime_error("js bulk transfer incomplete: " + result->dump());
      }
      return result->at("seconds").get<double>();
    }
    if (auto error = client.wait_for("error", 0s)) {
      throw std::runtime_error("js benchmark failed: " + error->dump());
    }
  }
  throw std::runtime_error("js benchmark gave no result");
}

// js dials another js peer, or one of ours.
struct JsToJs {
  JsPeer client;
  JsPeer server;
  std::string address() const { return server.address(); }
};
struct JsToOurs {
  JsPeer client;
  OursServer server;
  std::string address() const { return server.address; }
};

// Each benchmark's peers are made once and kept for its repetitions. A failure is reported as
// the benchmark's error; the others still run.
template <typename Run>
void timed(benchmark::State& state, double items, double bytes, Run run) {
  for (auto _ : state) {
    try {
      state.SetIterationTime(run());
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  if (items > 0)
    state.counters["round_trips_per_s"] = benchmark::Counter(
        items * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// Peers of type P, made on first use (nullptr when they could not be started).
template <typename P>
P* peers(benchmark::State& state) {
  static std::unique_ptr<P> made;
  static std::string error;
  if (!made && error.empty()) {
    try {
      made = std::make_unique<P>();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!made) state.SkipWithError(error.c_str());
  return made.get();
}

template <typename P>
void ours_round_trips(benchmark::State& state, P& pair, const PeerId& peer) {
  const int parallel = static_cast<int>(state.range(0));
  timed(state, kRoundTrips, 0,
        [&] { return round_trips(pair.client, peer, kRoundTrips, parallel); });
}
template <typename P>
void js_round_trips(benchmark::State& state, P& pair) {
  const int parallel = static_cast<int>(state.range(0));
  timed(state, kRoundTrips, 0, [&] {
    return run_js(pair.client, pair.address(),
                  {{"op", "bench-requests"},
                   {"count", kRoundTrips},
                   {"parallel", parallel},
                   {"envelope", envelope_json()}});
  });
}
template <typename P>
void js_bulk(benchmark::State& state, P& pair) {
  timed(state, 0, kBulkBytes, [&] {
    return run_js(pair.client, pair.address(), {{"op", "bench-bulk"}, {"bytes", kBulkBytes}});
  });
}

void BM_RoundTrips_OursOurs(benchmark::State& state) {
  if (auto* pair = peers<OursPair>(state)) ours_round_trips(state, *pair, pair->server.node.id());
}
void BM_RoundTrips_OursJs(benchmark::State& state) {
  if (auto* pair = peers<OursToJs>(state)) ours_round_trips(state, *pair, pair->js_id);
}
void BM_RoundTrips_JsOurs(benchmark::State& state) {
  if (auto* pair = peers<JsToOurs>(state)) js_round_trips(state, *pair);
}
void BM_RoundTrips_JsJs(benchmark::State& state) {
  if (auto* pair = peers<JsToJs>(state)) js_round_trips(state, *pair);
}
// In-process bulk runs also count the CPU seconds of all threads per GB.
template <typename Run>
void timed_with_cpu(benchmark::State& state, Run run) {
  const double cpu_before = cpu_seconds();
  timed(state, 0, kBulkBytes, run);
  state.counters["cpu_seconds_per_gb"] =
      benchmark::Counter((cpu_seconds() - cpu_before) / (static_cast<double>(kBulkBytes) / 1e9),
                         benchmark::Counter::kAvgIterations);
}

void BM_Bulk_OursOurs(benchmark::State& state) {
  if (auto* pair = peers<OursPair>(state)) {
    timed_with_cpu(state,
                   [&] { return send_bulk(pair->client, pair->server.node.id(), kBulkBytes); });
  }
}
void BM_Bulk_SealedTcp(benchmark::State& state) {
  timed_with_cpu(state, [] { return sealed_tcp(kBulkBytes); });
}
void BM_Bulk_OursJs(benchmark::State& state) {
  if (auto* pair = peers<OursToJs>(state)) {
    timed(state, 0, kBulkBytes, [&] { return send_bulk(pair->client, pair->js_id, kBulkBytes); });
  }
}
void BM_Bulk_JsOurs(benchmark::State& state) {
  if (auto* pair = peers<JsToOurs>(state)) js_bulk(state, *pair);
}
void BM_Bulk_JsJs(benchmark::State& state) {
  if (auto* pair = peers<JsToJs>(state)) js_bulk(state, *pair);
}

void round_trip_args(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
void bulk_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RoundTrips_OursOurs)->Apply(round_trip_args);
BENCHMARK(BM_RoundTrips_OursJs)->Apply(round_trip_args);
BENCHMARK(BM_RoundTrips_JsOurs)->Apply(round_trip_args);
BENCHMARK(BM_RoundTrips_JsJs)->Apply(round_trip_args);
BENCHMARK(BM_Bulk_SealedTcp)->Apply(bulk_args);
BENCHMARK(BM_Bulk_OursOurs)->Apply(bulk_args);
BENCHMARK(BM_Bulk_OursJs)->Apply(bulk_args);
BENCHMARK(BM_Bulk_JsOurs)->Apply(bulk_args);
BENCHMARK(BM_Bulk_JsJs)->Apply(bulk_args);

}  // namespace
}  // namespace tavrix::connect::testing
