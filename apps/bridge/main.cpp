// tavrix-bridge: serves the application's commands on 127.0.0.1 for a browser and for page
// tests, through the same dispatcher and core as the window. The test build
// (tavrix-bridge-test, left out of a plain install) also fills the core's test seam from its
// command line.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bridge_server.hpp"
#include "browser_page.hpp"
#include "core_runner.hpp"
#include "dispatcher.hpp"
#include "tavrix/core/app_state.hpp"
#include "tavrix/core/core_config.hpp"
#ifdef TAVRIX_BRIDGE_TEST_SEAM
#include "test_seam_options.hpp"
#endif

namespace {

using namespace tavrix;

// How long a stop waits for commands still running before the process ends anyway.
constexpr auto kStopGrace = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  // A write to a client that has gone must fail in the writer, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) each stop the bridge in order; they are
  // taken by the main thread alone (sigwait below): block them before any thread starts, so
  // every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  CLI::App app{"Serves the DOVRA TAVRIX commands on 127.0.0.1 for a browser."};
  std::uint16_t port = 0;
  app.add_option("--port", port, "TCP port on 127.0.0.1 (0: any free port)");
  core::AppStateOptions options;
#ifdef TAVRIX_BRIDGE_TEST_SEAM
  desktop::TestSeamOptions seam_options;
  desktop::add_test_seam_options(app, seam_options);
#endif
  CLI11_PARSE(app, argc, argv);

#ifdef TAVRIX_BRIDGE_TEST_SEAM
  auto seamed = desktop::seamed_state_options(seam_options);
  if (!seamed) {
    std::fprintf(stderr, "tavrix-bridge: %s\n", seamed.error().c_str());
    return 2;
  }
  options = std::move(*seamed);
#endif

  auto state = std::make_shared<core::AppState>(std::move(options));
  // One running instance per data folder, held until the process ends: a second start on the
  // same folder says so and ends, having touched nothing.
  if (auto held = state->hold_data_folder(); !held) {
    std::fprintf(stderr, "tavrix-bridge: %s\n", held.error().message().c_str());
    return 1;
  }
  desktop::CommandDispatcher dispatcher(std::make_shared<desktop::CoreCommandRunner>(state));
  bridge::BridgeOptions bridge_options;
  bridge_options.port = port;
  bridge_options.assets = &bridge::browser_page_asset;
  auto server = bridge::BridgeServer::start(dispatcher, std::move(bridge_options));
  if (!server) {
    std::fprintf(stderr, "tavrix-bridge: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("tavrix-bridge listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);

  // No new calls; calls not yet running are answered "stopping" and never run.
  (*server)->begin_stop();
  const bool core_built = state->core() != nullptr;
  const bool tasks_ended = desktop::shut_down_core(*state, kStopGrace);
  bool calls_ended = tasks_ended && dispatcher.wait_idle_for(kStopGrace);
  // A call that was building the core when the stop came has started its boot task since: that
  // core stops the same way, so no thread of it is still at work when the process ends.
  if (calls_ended && !core_built) calls_ended = desktop::shut_down_core(*state, kStopGrace);
  // The calls that ran have their answers: they go out before the server ends.
  (*server)->stop();
  if (!calls_ended) {
    // A command or task that does not end (a long transfer, a hung step) must not keep the
    // process alive; leaving without destructors also leaves the stores untouched.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
