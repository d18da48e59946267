// tavrix-desktop: the application. Its window shows the page; the page's commands build and use
// the shared core. The test build (tavrix-desktop-test, never installed) also fills the core's
// test seam from its command line.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>

#include "startup.hpp"
#ifdef TAVRIX_DESKTOP_TEST_SEAM
#include "test_seam_options.hpp"
#endif

int main(int argc, char** argv) {
  // Before anything else: a write to a pipe or socket whose reader has gone must fail in the
  // component that wrote, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  namespace desktop = tavrix::desktop;
  CLI::App app{"DOVRA TAVRIX: the local-first personal assistant."};
  bool automation = false;
  app.add_flag("--automation", automation,
               "let WebKitWebDriver drive the window (for the window tests)");
#ifdef TAVRIX_DESKTOP_TEST_SEAM
  desktop::TestSeamOptions seam_options;
  desktop::add_test_seam_options(app, seam_options);
#endif
  CLI11_PARSE(app, argc, argv);

  desktop::StartOptions options;
  options.automation = automation ? desktop::Automation::Allowed : desktop::Automation::Off;
#ifdef TAVRIX_DESKTOP_TEST_SEAM
  auto seamed = desktop::seamed_state_options(seam_options);
  if (!seamed) {
    std::fprintf(stderr, "tavrix-desktop: %s\n", seamed.error().c_str());
    return 2;
  }
  options.state = std::move(*seamed);
#endif
  desktop::run(std::move(options));
}
