// One call of a cheap command (list_permissions) through tavrix-bridge over loopback HTTP,
// beside the same request/response round trip through a bare cpp-httplib echo server in the same
// process: the difference is the bridge's own cost (checks, body reading, dispatch to a worker,
// the command on a built core, JSON). The dispatcher alone, without HTTP, shows the split.
// The bridge's round trip is measured with no event stream open and with 256 open (page tabs that
// each hold one): the two should not differ. Each is run five times; the medians are the figures.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server.hpp"
#include "command_bodies.hpp"
#include "core_runner.hpp"
#include "dispatcher.hpp"
#include "tavrix/core/app_state.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

using namespace tavrix;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBody = R"({"cmd":"list_permissions","args":{}})";

// A bridge on a built core in a temporary data folder, and an echo server.
struct Servers {
  Servers() {
    state = std::make_shared<core::AppState>(
        core::AppStateOptions{.discover =
                                  [this] {
                                    core::CoreConfig config;
                                    config.data_dir = dir / "data";
                                    config.binaries_dir = dir / "binaries";
                                    config.models_dir = dir / "models";
                                    config.output_dir = dir / "output";
                                    return config;
                                  },
                              .spawn = [](const std::function<void()>& /*boot*/) {}});
    dispatcher = std::make_unique<desktop::CommandDispatcher>(
        std::make_shared<desktop::CoreCommandRunner>(state));
    bridge::BridgeOptions options;
    options.token = std::string(kToken);
    bridge = bridge::BridgeServer::start(*dispatcher, std::move(options)).value();
    echo.set_tcp_nodelay(true);
    echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    echo_port = echo.bind_to_any_port("127.0.0.1");
    echo_thread = std::thread([this] { echo.listen_after_bind(); });
    while (!echo.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Servers() {
    echo.stop();
    echo_thread.join();
    bridge->stop();
  }

  testing::TempDir dir;
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<desktop::CommandDispatcher> dispatcher;
  std::unique_ptr<bridge::BridgeServer> bridge;
  httplib::Server echo;
  int echo_port = 0;
  std::thread echo_thread;
};

Servers& servers() {
  static Servers instance;
  return instance;
}

// Event streams held open on the bridge for as long as it lives: each subscribed (its
// ": connected" read) and then left idle. Returns false when one could not subscribe.
bool open_event_streams(std::uint16_t port, std::size_t count, std::vector<int>& fds) {
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    fds.push_back(fd);
    std::string seen;
    char buffer[1024];
    while (seen.find(": connected") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// The argument: how many event streams are open meanwhile.
void BM_BridgeRoundTrip(benchmark::State& state) {
  Servers& s = servers();
  std::vector<int> streams;
  if (!open_event_streams(s.bridge->port(), static_cast<std::size_t>(state.range(0)), streams)) {
    state.SkipWithError("the event streams could not be opened");
  }
  httplib::Client client("127.0.0.1", s.bridge->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + std::string(kToken)}};
  // The first call builds the core; it is not measured.
  auto first = client.Post("/api/rpc", auth, kBody, "application/json");
  if (!first || first->status != 200) state.SkipWithError("the bridge did not answer");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Post("/api/rpc", auth, kBody, "application/json");
    if (!res || res->status != 200) state.SkipWithError("the bridge did not answer");
    bytes = res->body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  for (const int fd : streams) ::close(fd);
}

// The bare round trip, with an answer of the same size as the bridge's.
void BM_EchoRoundTrip(benchmark::State& state) {
  Servers& s = servers();
  httplib::Client bridge_client("127.0.0.1", s.bridge->port());
  std::string payload = kBody;
  if (auto sample =
          bridge_client.Post("/api/rpc", {{"Authorization", "Bearer " + std::string(kToken)}},
                             kBody, "application/json")) {
    payload = sample.value().body;
  }
  httplib::Client client("127.0.0.1", s.echo_port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/echo", payload, "application/json");
    if (!res || res->status != 200) state.SkipWithError("the echo server did not answer");
  }
}

class Promised final : public desktop::Responder {
 public:
  void resolve(std::string json) override { done.set_value(std::move(json)); }
  void reject(std::string text) override { done.set_value(std::move(text)); }
  std::promise<std::string> done;
};

// The same call through the dispatcher alone: a worker per call and the command on the core.
void BM_DispatchOnly(benchmark::State& state) {
  Servers& s = servers();
  for (auto _ : state) {
    auto responder = std::make_shared<Promised>();
    auto answer = responder->done.get_future();
    s.dispatcher->dispatch("list_permissions", base::Json::object(), responder, nullptr);
    benchmark::DoNotOptimize(answer.get());
  }
}

// The command's body alone, on the calling thread.
void BM_CommandBodyOnly(benchmark::State& state) {
  Servers& s = servers();
  auto core = s.state->ensure_runtime_state().value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(desktop::run_command_body(
        desktop::Command::ListPermissions, desktop::CommandArgs(), *core, desktop::no_events()));
  }
}

BENCHMARK(BM_EchoRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeRoundTrip)
    ->Arg(0)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DispatchOnly)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CommandBodyOnly)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
