#include "startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core_runner.hpp"
#include "dispatcher.hpp"

namespace tavrix::desktop {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20U;
// How long the way out waits for background tasks the stop has cut short.
constexpr auto kTaskGrace = std::chrono::seconds(5);

struct ContextJob {
  const std::function<AppContext()>* build = nullptr;
  std::optional<AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = (*job->build)();
  } catch (...) {  // NOLINT(bugprone-empty-catch): an empty result is the failure
  }
  return nullptr;
}

// A C++ error that escapes on the main thread ends the process with one line and status 101.
[[noreturn]] void on_terminate() noexcept {
  std::string what = "fatal error on the main thread";
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what += ": ";
      what += e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the plain text says enough
    }
  }
  die(what);
}

}  // namespace

void die(std::string_view message) noexcept {
  std::fflush(stdout);
  std::fprintf(stderr, "tavrix-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
  ContextJob job{.build = &build, .context = std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, &build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  }
  pthread_setname_np(thread, "shell-context");
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    die(std::string("failed to join the shell context thread: ") + std::strerror(joined));
  }
  if (!job.context) die("the generated shell context panicked during creation");
  return std::move(*job.context);
}

void run(StartOptions options) {
  std::set_terminate(&on_terminate);
  // The managed state, empty: the first command builds the core.
  auto state = std::make_shared<core::AppState>(std::move(options.state));
  // One running instance per data folder, held until the process ends: a second start on the
  // same folder says so and ends before its window would open, having touched nothing.
  if (auto held = state->hold_data_folder(); !held) die(held.error().message());
  auto dispatcher = std::make_unique<CommandDispatcher>(std::make_shared<CoreCommandRunner>(state));
  const AppContext context = build_context_on_thread(&build_app_context);

  auto shell =
      WindowShell::create(context, *dispatcher, options.automation, &apply_main_window_title);
  if (!shell) die("running the application shell failed: " + shell.error());
  const int status = (*shell)->run();

  // The one way out: what the core started stops, then the process ends at once, without
  // waiting for commands still running (background tasks get a short grace).
  shut_down_core(*state, kTaskGrace);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tavrix::desktop
