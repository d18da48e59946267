// Starting, reusing, restarting and stopping the inference server (the stand-in) on runtime
// copies from a real model library, the status report, overlapping starts and the shutdown.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brain_test_support.hpp"
#include "model_library_support.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/server_record.hpp"
#include "tavrix/standins/foreign_server.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/no_socket_lookup.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/raw_http_server.hpp"
#include "tavrix/testing/scoped_thread.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kServedModel;

constexpr std::string_view kOtherModel = "dovra-tavrix-core";
constexpr std::string_view kTimedOut =
    "Inference failed: Timed out waiting for DOVRA TAVRIX runtime server to load model weights";
constexpr std::string_view kShuttingDown =
    "Inference failed: DOVRA TAVRIX runtime server is shutting down";

// True once the process is gone and reaped (no zombie left).
bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A program that answers every request as an inference server would.
void answer_everything(const tavrix::testing::RawRequest& request,
                       tavrix::testing::RawConnection& connection) {
  connection.send(standins::foreign_response(request.target, request.body));
}

// How many requests other than health probes reached `server`.
std::size_t posts_to(const tavrix::testing::RawHttpServer& server) {
  std::size_t posts = 0;
  for (const auto& request : server.requests()) posts += request.method != "GET" ? 1 : 0;
  return posts;
}

class RuntimeServerTest : public ::testing::Test {
 protected:
  RuntimeServerTest()
      : content_(testing::pattern(64 * 1024)),
        library_(testing::catalog_serving("http://127.0.0.1:9/unused", content_)) {
    env_.set("TAVRIX_STANDIN_LAUNCH_RECORD", launches_.string());
    testing::write_bytes(library_.plaintext(), content_);
    auto sealed = library_.manager->seal_model_encrypted(kServedModel, RemovePlaintext::Yes);
    EXPECT_TRUE(sealed) << sealed.error().message();
  }

  // A fresh decrypted runtime copy of the sealed model, with its lease.
  RuntimeModel copy() {
    auto model = library_.manager->prepare_runtime_model(kServedModel);
    EXPECT_TRUE(model && model->lease);
    return std::move(*model);
  }

  std::unique_ptr<LlamaCppEngine> make_engine(ServerProbeSchedule probes = {
                                                  1000, std::chrono::milliseconds(20)}) {
    return std::make_unique<LlamaCppEngine>(
        binaries_, port_, RuntimeInferenceConfig::calibrate(6000, 4, "linux", "x86_64"),
        LlamaCppEngineOptions{.probes = probes, .server_record = record_});
  }

  BrainResult<void> start(LlamaCppEngine& engine, std::string_view id, RuntimeModel model) {
    return engine.start_runtime_server(id, model.path, 5, std::move(model.lease));
  }

  // Where the engines of this fixture find their server program.
  [[nodiscard]] fs::path engine_server_path() const {
    return LlamaCppEngine::server_program(binaries_);
  }

  // The launches the stand-in recorded, oldest first.
  std::vector<base::Json> launches() const {
    std::vector<base::Json> out;
    for (const auto& line : standins::read_lines(launches_)) out.push_back(base::Json::parse(line));
    return out;
  }

  std::vector<std::string> runtime_files() const {
    return testing::file_names(library_.manager->runtime_dir());
  }

  base::Bytes content_;
  testing::Library library_;
  tavrix::testing::TempDir dir_;
  fs::path binaries_ = dir_ / "bin";
  fs::path launches_ = dir_ / "launches.jsonl";
  fs::path record_ = dir_ / "runtime-server.json";
  std::uint16_t port_ = standins::free_loopback_port();
  standins::ScopedEnv env_;
};

TEST_F(RuntimeServerTest, StartRunsTheServerOnTheCopyAndStopKillsItAndWipesTheCopy) {
  const fs::path server = standins::install_llama_server(binaries_);
  // Code the environment would add to the server is not loaded.
  env_.set("GGML_BACKEND_PATH", (dir_ / "libggml-planted.so").string());
  auto engine = make_engine();
  RuntimeModel model = copy();
  const fs::path copy_path = model.path;
  const auto before = base::utc_now();
  ASSERT_TRUE(start(*engine, kServedModel, std::move(model)));

  const auto launched = launches();
  ASSERT_EQ(launched.size(), 1U);
  const std::vector<std::string> argv = {server.string(),
                                         "--model",
                                         copy_path.string(),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port_),
                                         "--ctx-size",
                                         "4096",
                                         "--threads",
                                         "5",
                                         "--n-gpu-layers",
                                         "0"};
  EXPECT_EQ(launched[0]["argv"], argv);
  // It runs in its own folder, and loads code from there alone.
  EXPECT_EQ(launched[0]["cwd"], fs::canonical(binaries_ / "llama.cpp").string());
  EXPECT_EQ(launched[0]["ld_library_path"], (binaries_ / "llama.cpp").string());
  EXPECT_EQ(launched[0]["ggml_backend_path"], nullptr);
  EXPECT_EQ(launched[0]["stdout"], "/dev/null");
  EXPECT_EQ(launched[0]["stderr"], "/dev/null");
  const pid_t pid = launched[0]["pid"].get<pid_t>();
  EXPECT_EQ(engine->server_pid(), pid);

  const RuntimeStatus status = engine->runtime_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.active_model_id, "dovra-tavrix-nano");
  EXPECT_EQ(status.active_model_name, "DOVRA TAVRIX NANO");
  EXPECT_TRUE(status.encrypted_runtime_active);
  EXPECT_EQ(status.endpoint, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(status.binary_found);
  EXPECT_EQ(status.binary_path, server.string());
  ASSERT_TRUE(status.last_started_at);
  EXPECT_GE(*status.last_started_at, before);
  EXPECT_EQ(status.key_backend, "restricted_local_keystore");
  EXPECT_EQ(status.active_inference_config, engine->inference_config());
  const auto chat = engine->chat("s", {}, 8, 0.2F);
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(chat->model_id, "dovra-tavrix-nano");

  engine->stop_runtime_server();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(runtime_files().empty());
  EXPECT_EQ(engine->server_pid(), std::nullopt);
  const RuntimeStatus stopped = engine->runtime_status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.active_model_id, std::nullopt);
  EXPECT_EQ(stopped.last_started_at, std::nullopt);
  EXPECT_FALSE(stopped.encrypted_runtime_active);
  EXPECT_EQ(engine->chat("s", {}, 8, 0.2F).error().kind(), BrainErrorKind::Http);
  engine->stop_runtime_server();  // nothing left to stop
}

TEST_F(RuntimeServerTest, TheRunningModelIsKeptAndAnotherModelReplacesIt) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  RuntimeModel first = copy();
  const fs::path first_path = first.path;
  ASSERT_TRUE(start(*engine, kServedModel, std::move(first)));
  const auto pid = engine->server_pid();
  const auto started_at = engine->runtime_status().last_started_at;

  RuntimeModel again = copy();
  const fs::path again_path = again.path;
  ASSERT_TRUE(start(*engine, kServedModel, std::move(again)));
  EXPECT_EQ(engine->server_pid(), pid);
  EXPECT_EQ(engine->runtime_status().last_started_at, started_at);
  EXPECT_FALSE(fs::exists(again_path));  // the new copy is wiped, the running one kept
  EXPECT_TRUE(fs::exists(first_path));
  EXPECT_EQ(launches().size(), 1U);

  RuntimeModel other = copy();
  const fs::path other_path = other.path;
  ASSERT_TRUE(start(*engine, kOtherModel, std::move(other)));
  EXPECT_TRUE(reaped(*pid));
  EXPECT_NE(engine->server_pid(), pid);
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(other_path));
  EXPECT_EQ(engine->active_model_id(), std::string(kOtherModel));
  EXPECT_EQ(launches().size(), 2U);

  // A plaintext model has no lease: nothing is reported as decrypted.
  const fs::path plain = dir_ / "plain.gguf";
  testing::write_bytes(plain, content_);
  ASSERT_TRUE(engine->start_runtime_server(kServedModel, plain, 2, std::nullopt));
  EXPECT_FALSE(engine->runtime_status().encrypted_runtime_active);
  EXPECT_FALSE(fs::exists(other_path));
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(RuntimeServerTest, AServerThatDiedIsRestartedOnTheSameModel) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  const pid_t dead = *engine->server_pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  while (engine->health()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Unnoticed until the next start: the slots still name it.
  const RuntimeStatus status = engine->runtime_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.endpoint, std::nullopt);
  EXPECT_EQ(status.active_model_id, "dovra-tavrix-nano");

  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  EXPECT_TRUE(reaped(dead));
  EXPECT_NE(engine->server_pid(), dead);
  EXPECT_TRUE(engine->health());
  EXPECT_EQ(runtime_files().size(), 1U);
  EXPECT_EQ(launches().size(), 2U);
}

TEST_F(RuntimeServerTest, AServerThatNeverTurnsHealthyTimesOutAndIsCleanedUp) {
  standins::install_llama_server(binaries_);
  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "600000");
  auto engine = make_engine({3, std::chrono::milliseconds(100)});
  std::atomic<bool> done = false;
  BrainResult<void> result;
  std::thread starter([&] {
    result = start(*engine, kServedModel, copy());
    done = true;
  });
  std::optional<pid_t> pid;
  while (!done && !pid) pid = engine->server_pid();
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kTimedOut);

  ASSERT_TRUE(pid);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_TRUE(runtime_files().empty());
  const RuntimeStatus status = engine->runtime_status();
  EXPECT_EQ(status.active_model_id, std::nullopt);
  EXPECT_FALSE(status.encrypted_runtime_active);
}

TEST_F(RuntimeServerTest, FailuresBeforeTheLaunchWipeTheCopy) {
  const fs::path server = standins::install_llama_server(binaries_);
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& copy)> arrange;  // gives the model path to pass
    std::function<std::string()> message;
    bool running_server_kept;
  };
  const std::vector<Case> cases = {
      {"no server program",
       [&](const fs::path& copy) {
         fs::remove(server);
         return copy;
       },
       [&] { return "Inference runtime missing: " + server.string(); }, true},
      {"no model file", [&](const fs::path&) { return dir_ / "gone.gguf"; },
       [&] { return "Model not installed on disk: " + (dir_ / "gone.gguf").string(); }, true},
      // Found but not runnable: spawning fails after the running server was stopped.
      {"server not executable",
       [&](const fs::path& copy) {
         fs::remove(server);
         testing::write_bytes(server, {'#', '!'});
         return copy;
       },
       [] { return std::string("I/O error: Permission denied (os error 13)"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(server);
    standins::install_llama_server(binaries_);
    auto engine = make_engine();
    ASSERT_TRUE(start(*engine, kOtherModel, copy()));
    const pid_t running = *engine->server_pid();

    RuntimeModel model = copy();
    const fs::path copy_path = model.path;
    const fs::path model_path = c.arrange(copy_path);
    const auto result =
        engine->start_runtime_server(kServedModel, model_path, 5, std::move(model.lease));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message());
    EXPECT_FALSE(fs::exists(copy_path));
    EXPECT_EQ(reaped(running), !c.running_server_kept);
    EXPECT_EQ(engine->server_pid().has_value(), c.running_server_kept);
    EXPECT_EQ(runtime_files().size(), c.running_server_kept ? 1U : 0U);
  }
}

TEST_F(RuntimeServerTest, StatusReportsTheProgramsAndTheStartingState) {
  auto engine = make_engine();
  const RuntimeStatus none = engine->runtime_status();
  EXPECT_EQ(
      base::dump_compact(serialize_runtime_status(none)),
      R"({"running":false,"active_model_id":null,"active_model_name":null,)"
      R"("encrypted_runtime_active":false,"endpoint":null,"binary_found":false,)"
      R"("binary_path":null,"last_started_at":null,"key_backend":"restricted_local_keystore",)"
      R"("active_inference_config":{"context_size":4096,"threads":4,"gpu_layers":"0",)"
      R"("temperature":0.35,"max_tokens":1024,"quantization_format":"Q4_K_M",)"
      R"("device_profile":"linux-x86_64"},"unavailable_reason":null})");

  fs::create_directories(binaries_ / "llama.cpp");
  testing::write_bytes(engine->cli_path(), {'x'});
  const RuntimeStatus cli_only = engine->runtime_status();
  EXPECT_TRUE(cli_only.binary_found);
  EXPECT_EQ(cli_only.binary_path, std::nullopt);

  // While the server loads, the slots already name it but nothing is reachable.
  standins::install_llama_server(binaries_);
  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "1500");
  std::thread starter([&] { EXPECT_TRUE(start(*engine, kServedModel, copy())); });
  while (!engine->active_model_id()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const RuntimeStatus starting = engine->runtime_status();
  starter.join();
  EXPECT_FALSE(starting.running);
  EXPECT_EQ(starting.endpoint, std::nullopt);
  EXPECT_EQ(starting.active_model_id, "dovra-tavrix-nano");
  EXPECT_TRUE(starting.encrypted_runtime_active);
  EXPECT_TRUE(starting.last_started_at);
  EXPECT_EQ(starting.binary_path, engine->server_path().string());

  const base::OrderedJson running = serialize_runtime_status(engine->runtime_status());
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["endpoint"], "http://127.0.0.1:" + std::to_string(port_));
  const std::string stamp = running["last_started_at"].get<std::string>();
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  EXPECT_TRUE(base::parse_rfc3339(stamp)) << stamp;
}

TEST_F(RuntimeServerTest, OverlappingStartsLeaveOneServer) {
  standins::install_llama_server(binaries_);
  struct Case {
    std::string_view first;
    std::string_view second;
    std::size_t launches;
  };
  for (const Case& c : {Case{kServedModel, kServedModel, 1}, Case{kServedModel, kOtherModel, 2}}) {
    fs::remove(launches_);
    auto engine = make_engine();
    std::latch ready(2);
    std::vector<std::thread> starters;
    for (std::string_view id : {c.first, c.second}) {
      starters.emplace_back([&, id, model = copy()]() mutable {
        ready.arrive_and_wait();
        EXPECT_TRUE(start(*engine, id, std::move(model)));
      });
    }
    for (auto& starter : starters) starter.join();

    const auto launched = launches();
    ASSERT_EQ(launched.size(), c.launches);
    std::size_t alive = 0;
    for (const auto& launch : launched) {
      const auto pid = launch["pid"].get<pid_t>();
      if (!reaped(pid)) {
        ++alive;
        EXPECT_EQ(engine->server_pid(), pid);
      }
    }
    EXPECT_EQ(alive, 1U);
    EXPECT_EQ(runtime_files().size(), 1U);  // only the running server's copy is left
    EXPECT_TRUE(engine->health());
  }
}

TEST_F(RuntimeServerTest, ShutdownStopsTheServerAndRefusesLaterStarts) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  const pid_t pid = *engine->server_pid();

  engine->shutdown();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(runtime_files().empty());
  const auto refused = start(*engine, kServedModel, copy());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kShuttingDown);
  EXPECT_TRUE(runtime_files().empty());
  EXPECT_EQ(launches().size(), 1U);
  engine->shutdown();
}

TEST_F(RuntimeServerTest, ShutdownEndsAStartThatIsStillWaiting) {
  standins::install_llama_server(binaries_);
  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "600000");
  auto engine = make_engine(ServerProbeSchedule{});  // the application's 60 probes, 500 ms apart
  BrainResult<void> result;
  std::thread starter([&] { result = start(*engine, kServedModel, copy()); });
  while (!engine->server_pid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t pid = *engine->server_pid();

  engine->shutdown();
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kShuttingDown);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(runtime_files().empty());
}

TEST_F(RuntimeServerTest, DestroyingTheEngineStopsItsServerAndWipesTheCopy) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  const pid_t pid = *engine->server_pid();
  engine.reset();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(runtime_files().empty());
}

// Another program answering the health probe on the port is never taken for our server: the
// engine's health and status do not call it running, no conversation is sent to it, and a start
// fails as soon as our own server has given up on the busy port (it is reaped at once, no zombie
// is left), naming the port.
TEST_F(RuntimeServerTest, AnotherProgramOnThePortIsNeverTakenForOurServer) {
  standins::install_llama_server(binaries_);
  tavrix::testing::RawHttpServer foreign(answer_everything);
  port_ = static_cast<std::uint16_t>(foreign.port());
  auto engine = make_engine(ServerProbeSchedule{});  // the application's 60 probes
  ASSERT_TRUE(standins::wait_until_healthy(port_));  // it answers the probe itself
  EXPECT_FALSE(engine->health());
  const RuntimeStatus before = engine->runtime_status();
  EXPECT_FALSE(before.running);
  EXPECT_EQ(before.endpoint, std::nullopt);
  const std::vector<ChatMessage> secret = {{"user", "My bank PIN is 4921"}};
  const auto chatted = engine->chat("system", secret, 8, 0.2F);
  ASSERT_FALSE(chatted);
  EXPECT_EQ(chatted.error().kind(), BrainErrorKind::Http);
  const auto streamed = engine->stream_chat("system", secret, 8, 0.2F, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), BrainErrorKind::Http);
  EXPECT_EQ(posts_to(foreign), 0U);

  RuntimeModel model = copy();
  const fs::path copy_path = model.path;
  const auto started = start(*engine, kServedModel, std::move(model));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("{}: port {} on 127.0.0.1 is in use by another program", kTimedOut, port_));
  // Our server (stopped as soon as the answer came from another program, or ended by itself on
  // the busy port) is gone and reaped.
  EXPECT_TRUE(tavrix::testing::no_children());
  EXPECT_EQ(engine->server_pid(), std::nullopt);
  EXPECT_FALSE(fs::exists(copy_path));
  EXPECT_FALSE(fs::exists(record_));
  const RuntimeStatus after = engine->runtime_status();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.active_model_id, std::nullopt);
}

// Only a listener that takes connections to 127.0.0.1 (on it, or on a wildcard address) is
// another program on the port; one on another loopback address leaves the port to our server.
TEST_F(RuntimeServerTest, OnlyAListenerCoveringTheLoopbackAddressHoldsThePort) {
  standins::install_llama_server(binaries_);
  using tavrix::testing::Ipv6Only;
  const struct {
    const char* address;
    Ipv6Only v6only;
    bool holds;
  } cases[] = {
      {"127.0.0.1", Ipv6Only::No, true}, {"0.0.0.0", Ipv6Only::No, true},
      {"::", Ipv6Only::No, true},        {"::", Ipv6Only::Yes, false},
      {"::1", Ipv6Only::No, false},      {"127.0.0.2", Ipv6Only::No, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v6only == Ipv6Only::Yes ? "v6-only" : "either family");
    port_ = standins::free_loopback_port();
    std::optional<tavrix::testing::RawHttpServer> foreign;
    try {
      foreign.emplace(answer_everything, c.address, port_, tavrix::testing::PortSharing::Exclusive,
                      c.v6only);
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << c.address << ": " << error.what();
      continue;
    }
    auto engine = make_engine();
    const auto started = start(*engine, kServedModel, copy());
    if (c.holds) {
      ASSERT_FALSE(started) << c.address;
      EXPECT_EQ(
          started.error().message(),
          fmt::format("{}: port {} on 127.0.0.1 is in use by another program", kTimedOut, port_))
          << c.address;
    } else {
      ASSERT_TRUE(started) << c.address << ": " << started.error().message();
      EXPECT_TRUE(engine->runtime_status().running) << c.address;
      EXPECT_TRUE(engine->chat("s", {}, 8, 0.2F)) << c.address;
    }
    EXPECT_EQ(posts_to(*foreign), 0U) << c.address;
    engine->shutdown();
  }
}

// A program that listens on our server's own address and port beside it (as cpp-httplib servers
// allow each other) gets the connections the kernel hands it, but never a conversation: every
// request goes out only on a connection our server itself accepted, and one the other program
// accepted is refused with nothing sent.
TEST_F(RuntimeServerTest, AProgramSharingThePortWithOurServerGetsNoConversation) {
  standins::install_llama_server(binaries_);
  env_.set("TAVRIX_STANDIN_REPLY", "from our server");
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  tavrix::testing::RawHttpServer sharing(answer_everything, "127.0.0.1", port_,
                                         tavrix::testing::PortSharing::Shared);

  int answered = 0;
  for (int i = 0; i < 24; ++i) {
    const std::vector<ChatMessage> secret = {{"user", "My bank PIN is 4921"}};
    const auto reply = i % 2 == 0 ? engine->chat("system", secret, 8, 0.2F)
                                  : engine->stream_chat("system", secret, 8, 0.2F, {});
    if (reply) {
      EXPECT_EQ(reply->text, "from our server");
      ++answered;
    } else {
      EXPECT_NE(reply.error().message().find("refused the connection"), std::string::npos)
          << reply.error().message();
    }
    (void)engine->health();
  }
  EXPECT_GT(answered, 0);
  // The kernel spread the connections over both listeners; the other program's were refused.
  EXPECT_GT(sharing.connections(), 0U);
  EXPECT_EQ(sharing.requests().size(), 0U);
  engine->shutdown();
}

// A server that ends while it loads fails the start at once, with the reason, instead of
// being probed until the time-out; it is reaped and its copy wiped.
TEST_F(RuntimeServerTest, AServerThatEndsWhileLoadingFailsTheStartAtOnce) {
  const fs::path server = engine_server_path();
  struct Case {
    std::string name;
    std::function<void()> install;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"killed",
       [&] {
         standins::install_llama_server(binaries_);
         env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "600000");
         env_.set("TAVRIX_STANDIN_CRASH_AFTER_MS", "200");
       },
       "the server was ended by signal 9"},
      {"exited",
       [&] {
         const std::string script = "#!/bin/sh\nexit 3\n";
         testing::write_bytes(server, base::Bytes(script.begin(), script.end()));
         fs::permissions(server, fs::perms::owner_all);
       },
       "the server exited with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(binaries_);
    fs::create_directories(server.parent_path());
    c.install();
    auto engine = make_engine(ServerProbeSchedule{});  // 60 probes, 500 ms apart: 30 s and more
    RuntimeModel model = copy();
    const fs::path copy_path = model.path;
    const auto started =
        engine->start_runtime_server(kServedModel, copy_path, 5, std::move(model.lease));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), fmt::format("{}: {}", kTimedOut, c.reason));
    EXPECT_FALSE(fs::exists(copy_path));
    EXPECT_EQ(engine->server_pid(), std::nullopt);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(tavrix::testing::no_children());
  }
}

// A server that dies after it came up is reaped at once; the status stops calling it running.
// In a sandbox without the kernel's socket lookup, no answer could be told for our server's: a
// start fails at once with the reason, before anything is stopped or launched, the copy handed
// in is wiped, and the status keeps the reason until a start finds the lookup working again.
TEST_F(RuntimeServerTest, WithoutTheSocketLookupAStartFailsAtOnceAndTheStatusSaysWhy) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kOtherModel, copy()));
  const pid_t running = *engine->server_pid();
  const std::string reason = fmt::format("Inference failed: {} (Operation not permitted)",
                                         LlamaCppEngine::kSocketLookupUnavailableText);

  std::thread sandboxed([&] {
    ASSERT_EQ(tavrix::testing::refuse_socket_lookup(), "");
    RuntimeModel model = copy();
    const fs::path copy_path = model.path;
    const auto before = std::chrono::steady_clock::now();
    const auto started = start(*engine, kServedModel, std::move(model));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), reason);
    EXPECT_FALSE(fs::exists(copy_path));
    const auto checked = engine->check_socket_lookup();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), reason);
    // Nothing waits on the lookup: the status and a chat answer at once, without a server.
    const RuntimeStatus status = engine->runtime_status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.unavailable_reason, reason.substr(std::string("Inference failed: ").size()));
    EXPECT_FALSE(engine->chat("s", {}, 8, 0.2F));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  });
  sandboxed.join();
  // The server that ran was left alone; the launch count shows no new one.
  EXPECT_EQ(engine->server_pid(), running);
  EXPECT_EQ(launches().size(), 1U);
  EXPECT_EQ(serialize_runtime_status(engine->runtime_status())["unavailable_reason"],
            reason.substr(std::string("Inference failed: ").size()));

  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  EXPECT_EQ(engine->runtime_status().unavailable_reason, std::nullopt);
}

TEST_F(RuntimeServerTest, AServerThatDiesLaterLeavesNoZombie) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  const pid_t pid = *engine->server_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(tavrix::testing::eventually([&] { return reaped(pid); }));
  EXPECT_FALSE(engine->runtime_status().running);
}

// While it runs the server is recorded (pid, start time, program, and this process as its
// starter) for a later start-up to find; a stop removes the record.
TEST_F(RuntimeServerTest, TheRunningServerIsRecordedUntilItStops) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  EXPECT_FALSE(fs::exists(record_));
  ASSERT_TRUE(start(*engine, kServedModel, copy()));
  const pid_t pid = *engine->server_pid();
  const auto record = parse_server_record(base::read_text_file(record_).value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->started, process_start_time(pid));
  EXPECT_EQ(record->program, fs::canonical(standins::llama_server_program()).string());
  EXPECT_EQ(record->starter_pid, ::getpid());
  EXPECT_EQ(record->starter_started, process_start_time(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(record_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The starter still runs, so a start-up in another engine leaves the server alone.
  EXPECT_EQ(end_leftover_server(record_, engine->server_path()), LeftoverServer::StarterAlive);
  EXPECT_TRUE(engine->health());
  EXPECT_TRUE(fs::exists(record_));

  engine->stop_runtime_server();
  EXPECT_FALSE(fs::exists(record_));
}

// A start that is no longer wanted gives way: before anything is stopped (the running server
// stays), or while its server loads (that server is stopped).
TEST_F(RuntimeServerTest, AStartGivesWayWhenNoLongerWanted) {
  standins::install_llama_server(binaries_);
  auto engine = make_engine();
  ASSERT_TRUE(start(*engine, kOtherModel, copy()));
  const pid_t running = *engine->server_pid();

  RuntimeModel unwanted = copy();
  const fs::path unwanted_path = unwanted.path;
  auto refused = engine->start_runtime_server(kServedModel, unwanted.path, 5,
                                              std::move(unwanted.lease), [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Inference failed: " + std::string(LlamaCppEngine::kGaveWayText));
  EXPECT_EQ(engine->server_pid(), running);
  EXPECT_FALSE(fs::exists(unwanted_path));
  EXPECT_EQ(launches().size(), 1U);

  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "600000");
  std::atomic<bool> wanted = true;
  BrainResult<void> result;
  tavrix::testing::ScopedThread starter(
      [&] {
        RuntimeModel model = copy();
        result = engine->start_runtime_server(kServedModel, model.path, 5, std::move(model.lease),
                                              [&] { return wanted.load(); });
      },
      [&] { wanted = false; });
  ASSERT_TRUE(tavrix::testing::eventually([&] { return launches().size() == 2U; }));
  wanted = false;
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Inference failed: " + std::string(LlamaCppEngine::kGaveWayText));
  EXPECT_TRUE(reaped(launches()[1]["pid"].get<pid_t>()));
  EXPECT_TRUE(reaped(running));
  EXPECT_TRUE(runtime_files().empty());
}

// At start-up only a provable leftover of this program is ended: the recorded process with its
// start time runs the recorded program, which is this server program, and its starter is gone.
TEST(LeftoverServerTest, OnlyAProvableLeftoverIsEnded) {
  tavrix::testing::TempDir dir;
  const fs::path server = standins::install_llama_server(dir / "bin");
  const std::string program = fs::canonical(server).string();
  const fs::path model = dir / "model.gguf";
  testing::write_bytes(model, {'m'});
  const fs::path record = dir / "runtime-server.json";

  // A pid and start time that no live process has.
  auto ended = base::ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait(std::nullopt));
  const pid_t self = ::getpid();
  const std::uint64_t self_started = process_start_time(self).value();

  const auto server_process = [&] {
    auto child = base::ChildProcess::spawn(
        {.program = server.string(),
         .args = {"--model", model.string(), "--host", "127.0.0.1", "--port",
                  std::to_string(standins::free_loopback_port()), "--ctx-size", "2048", "--threads",
                  "1", "--n-gpu-layers", "0"}});
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  };
  const auto sleeper = [] {
    auto child = base::ChildProcess::spawn({.program = "/bin/sleep", .args = {"600"}});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  struct Case {
    std::string name;
    std::function<base::ChildProcess()> process;
    // The record for the process (pid, start time).
    std::function<std::string(pid_t pid, std::uint64_t started)> text;
    LeftoverServer outcome;
    bool killed;
    bool record_kept;
  };
  const auto ours = [&](pid_t pid, std::uint64_t started) {
    return format_server_record({pid, started, program, dead, 1});
  };
  const std::vector<Case> cases{
      {"a leftover", server_process, ours, LeftoverServer::Ended, true, false},
      {"its starter still runs", server_process,
       [&](pid_t pid, std::uint64_t started) {
         return format_server_record({pid, started, program, self, self_started});
       },
       LeftoverServer::StarterAlive, false, true},
      {"another program under the pid", sleeper, ours, LeftoverServer::NotOurs, false, false},
      {"a record of another server program", sleeper,
       [&](pid_t pid, std::uint64_t started) {
         return format_server_record({pid, started, fs::canonical("/bin/sleep").string(), dead, 1});
       },
       LeftoverServer::NotOurs, false, false},
      {"a reused pid", server_process,
       [&](pid_t pid, std::uint64_t started) { return ours(pid, started + 1); },
       LeftoverServer::Gone, false, false},
      {"a server that has ended", server_process,
       [&](pid_t, std::uint64_t started) { return ours(dead, started); }, LeftoverServer::Gone,
       false, false},
      {"a record that is no record", server_process,
       [](pid_t pid, std::uint64_t) { return "{\"pid\":" + std::to_string(pid) + "}"; },
       LeftoverServer::None, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ChildProcess process = c.process();
    const auto started = process_start_time(process.pid());
    ASSERT_TRUE(started);
    testing::write_bytes(record, [&] {
      const std::string text = c.text(process.pid(), *started);
      return base::Bytes(text.begin(), text.end());
    }());
    EXPECT_EQ(end_leftover_server(record, server), c.outcome);
    if (c.killed) {
      const auto status = process.wait(std::chrono::seconds(60));
      ASSERT_TRUE(status);
      EXPECT_EQ(status->term_signal, SIGKILL);
    } else {
      EXPECT_TRUE(process.running());
    }
    EXPECT_EQ(fs::exists(record), c.record_kept);
    fs::remove(record);
  }
  EXPECT_EQ(end_leftover_server(record, server), LeftoverServer::None);  // no record at all
  EXPECT_TRUE(tavrix::testing::eventually([] { return tavrix::testing::no_children(); }));
}

// A process reaped while its start time is read gives no start time: never an exception (a
// server that ends at once is read just as it goes).
TEST(ProcessStartTimeTest, AProcessReapedDuringTheReadGivesNoStartTime) {
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    std::atomic<bool> reaped_now{false};
    std::thread reaper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ::waitpid(pid, nullptr, 0);
      reaped_now = true;
    });
    while (!reaped_now) {
      EXPECT_NO_THROW((void)process_start_time(pid));
    }
    reaper.join();
    EXPECT_EQ(process_start_time(pid), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrix::brain
