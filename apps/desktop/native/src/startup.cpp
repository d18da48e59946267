#include "startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core_runner.hpp"
#include "dispatcher.hpp"
#include "present_requests.hpp"
#include "script_dialog.hpp"

namespace tavrix::desktop {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20U;
// How long the way out waits for background tasks the stop has cut short.
constexpr auto kTaskGrace = std::chrono::seconds(5);
// How long a second start waits for the running program to bring its window to the front.
constexpr auto kPresentLimit = std::chrono::seconds(3);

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

void print_fatal(std::string_view message) noexcept {
  std::fflush(stdout);
  std::fprintf(stderr, "tavrix-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

// A start on a data folder the program cannot hold: the line on standard error at once; then
// the running program that holds the folder brings its window to the front, or, where it cannot
// (another program holds the folder, or it does not answer), the message shows in a window of
// its own until the user answers it, when there is a display. Ends with kFatalExitStatus.
[[noreturn]] void refuse_start(const core::InstanceLockError& refusal,
                               const AppIdentity& identity) {
  const std::string message = refusal.message();
  print_fatal(message);
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  const bool presented =
      refusal.kind == core::InstanceLockError::Kind::InUse && refusal.holder &&
      ask_running_program_to_present(refusal.data_dir, *refusal.holder,
                                     startup_id != nullptr ? startup_id : "", kPresentLimit);
  if (!presented) {
    g_set_prgname(identity.package_name.c_str());
    g_set_application_name(identity.product_name.c_str());
    if (gtk_init_check(nullptr, nullptr) != FALSE) {
      show_message_window(identity.product_name, message);
    }
  }
  std::_Exit(kFatalExitStatus);
}

}  // namespace

void die(std::string_view message) noexcept {
  print_fatal(message);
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
  const std::filesystem::path data_dir = options.state.discover().data_dir;
  // The managed state, empty: the first command builds the core.
  auto state = std::make_shared<core::AppState>(std::move(options.state));
  const AppContext context = build_context_on_thread(&build_app_context);
  // One running instance per data folder, held until the process ends: a second start on the
  // same folder says so and ends before its window would open, having touched nothing.
  if (auto held = state->hold_data_folder(); !held) refuse_start(held.error(), context.identity);
  auto dispatcher = std::make_unique<CommandDispatcher>(std::make_shared<CoreCommandRunner>(state));

  auto shell =
      WindowShell::create(context, *dispatcher, options.automation, &apply_main_window_title);
  if (!shell) die("running the application shell failed: " + shell.error());
  // A second start on the same folder brings this window to the front while it is open.
  auto present_requests = PresentRequests::listen(
      data_dir, (*shell)->main_queue(), [shown = shell->get()](const std::string& startup_id) {
        shown->present(kMainWindowLabel, startup_id);
      });
  const int status = (*shell)->run();
  present_requests.reset();

  // The one way out: what the core started stops, then the process ends at once, without
  // waiting for commands still running (background tasks get a short grace).
  shut_down_core(*state, kTaskGrace);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tavrix::desktop
