// The window's microphone rule through WebKit itself: the real shell on a private X server, in
// the mode the window test starts it in (automation allowed, so WebKit's mock capture devices
// stand in for a microphone), with no WebDriver session attached. A session would answer every
// capture request of the page itself (WebKit asks the automation session before the embedder),
// which is why the window test cannot see this handler; without one, each getUserMedia of the
// page reaches the shell's permission handler. WebKit's own answer without a handler is a
// refusal and the session's a grant, so a grant of sound beside refusals of the camera shows the
// handler deciding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_policy.hpp"
#include "window_page_run.hpp"

// The window program ends with _Exit (as tavrix-desktop does): GTK, fontconfig, D-Bus and WebKit
// keep their one-time allocations until then, and a leak check at a normal exit lists only
// theirs.
extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_leaks=0";
}

namespace tavrix::desktop {
namespace {

struct CaptureCase {
  const char* constraints;  // the argument of getUserMedia, as JavaScript
  const char* outcome;      // what the page sees
};

TEST(WindowPermissionTest, ThePageGetsTheMicrophoneAndNothingElse) {
  const std::vector<CaptureCase> cases = {
      {"{audio: true}", "granted audio:live"},
      {"{video: true}", "refused NotAllowedError"},
      {"{audio: true, video: true}", "refused NotAllowedError"},
      // Asked again after the refusals: still the handler's grant.
      {"{audio: {echoCancellation: false}}", "granted audio:live"},
  };
  std::vector<std::string> bodies;
  for (const CaptureCase& c : cases) {
    bodies.push_back(
        std::string("try {\n"
                    "  const stream = await navigator.mediaDevices.getUserMedia(") +
        c.constraints +
        ");\n"
        "  const tracks = stream.getTracks().map((t) => `${t.kind}:${t.readyState}`);\n"
        "  stream.getTracks().forEach((t) => t.stop());\n"
        "  return `granted ${tracks.join(',')}`;\n"
        "} catch (e) {\n"
        "  return `refused ${e.name}`;\n"
        "}");
  }
  const PageRun run = run_in_page(bodies, Automation::Allowed);

  ASSERT_FALSE(run.timed_out) << "answered " << run.returned.size() << " of " << cases.size();
  ASSERT_EQ(run.returned.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.returned[i], cases[i].outcome) << cases[i].constraints;
  }
  // The view paints on the CPU where the machine has no GPU (as here, under Xvfb), and leaves
  // WebKit's default otherwise.
  EXPECT_EQ(run.acceleration == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            !gpu_render_node_present());
}

}  // namespace
}  // namespace tavrix::desktop
