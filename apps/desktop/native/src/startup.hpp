#pragma once

#include <functional>
#include <string_view>

#include "app_context.hpp"
#include "tavrix/core/app_state.hpp"
#include "window_shell.hpp"

namespace tavrix::desktop {

// The exit status of a start that cannot go on (and of a fatal error on the main thread).
inline constexpr int kFatalExitStatus = 101;

// Writes "tavrix-desktop: {message}" and a line end to standard error and ends the process with
// kFatalExitStatus at once (no destructor runs). Any thread.
[[noreturn]] void die(std::string_view message) noexcept;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it at once. When `build`
// throws, writes one line to standard error and ends the process with kFatalExitStatus, showing
// nothing; so do a thread that cannot be created or joined. Main thread, at start.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

struct StartOptions {
  Automation automation = Automation::Off;
  core::AppStateOptions state;  // how the shared core finds its configuration
};

// The start-up of tavrix-desktop: builds the configuration (above), holds the data folder
// (AppState::hold_data_folder; when another running instance holds it, writes the lock's message,
// has that instance bring its window to the front, or else shows the message in a window of its
// own, and ends with kFatalExitStatus before any window of its own opens), opens the window with
// the page, answers later starts on the same folder by bringing the window to the front
// (PresentRequests), runs the event loop and, when it ends (last window closed, SIGINT or
// SIGTERM), stops what the core started (shut_down_core) and ends the process with the loop's
// status. Nothing of the core is built here: the page's first command builds it. Main thread;
// never returns.
[[noreturn]] void run(StartOptions options);

}  // namespace tavrix::desktop
