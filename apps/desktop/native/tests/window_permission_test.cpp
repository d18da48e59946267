// The window's microphone rule through WebKit itself: the real shell on a private X server, in
// the mode the window test starts it in (automation allowed, so WebKit's mock capture devices
// stand in for a microphone), with no WebDriver session attached. A session would answer every
// capture request of the page itself (WebKit asks the automation session before the embedder),
// which is why the window test cannot see this handler; without one, each getUserMedia of the
// page reaches the shell's permission handler. WebKit's own answer without a handler is a
// refusal and the session's a grant, so a grant of sound beside refusals of the camera shows the
// handler deciding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "dispatcher.hpp"
#include "render_policy.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"
#include "window_shell.hpp"

// The window program ends with _Exit (as tavrix-desktop does): GTK, fontconfig, D-Bus and WebKit
// keep their one-time allocations until then, and a leak check at a normal exit lists only
// theirs.
extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_leaks=0";
}

namespace tavrix::desktop {
namespace {

// The page's start-up calls find no core here; they are refused, which the page shows as notices.
class RefusingRunner final : public CommandRunner {
 public:
  CommandAnswer run(Command /*command*/, const CommandArgs& /*args*/,
                    EventSink& /*events*/) override {
    return std::unexpected(std::string("no core in this test"));
  }
};

struct CaptureCase {
  const char* constraints;  // the argument of getUserMedia, as JavaScript
  const char* outcome;      // what the page sees
};

// The set-up hook is a plain function: what it works on lives here.
struct Probe {
  std::vector<CaptureCase> cases;
  std::vector<std::string> outcomes;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  guint deadline = 0;
  bool timed_out = false;
  WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
};
Probe* probe = nullptr;

void run_next_case();

void on_case_answered(GObject* view, GAsyncResult* result, gpointer /*unused*/) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    probe->outcomes.emplace_back(text != nullptr ? text : "");
    g_free(text);
    g_object_unref(value);
  } else {
    probe->outcomes.push_back(std::string("script failed: ") +
                              (error != nullptr ? error->message : "?"));
    g_clear_error(&error);
  }
  run_next_case();
}

void run_next_case() {
  if (probe->outcomes.size() == probe->cases.size()) {
    gtk_widget_destroy(GTK_WIDGET(probe->window));  // the last window: the shell's loop ends
    return;
  }
  const std::string body =
      std::string(
          "try {\n"
          "  const stream = await navigator.mediaDevices.getUserMedia(") +
      probe->cases[probe->outcomes.size()].constraints +
      ");\n"
      "  const tracks = stream.getTracks().map((t) => `${t.kind}:${t.readyState}`);\n"
      "  stream.getTracks().forEach((t) => t.stop());\n"
      "  return `granted ${tracks.join(',')}`;\n"
      "} catch (e) {\n"
      "  return `refused ${e.name}`;\n"
      "}";
  webkit_web_view_call_async_javascript_function(probe->view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, &on_case_answered, nullptr);
}

// Starts the cases once the page has loaded.
gboolean start_when_loaded(gpointer /*unused*/) {
  if (webkit_web_view_is_loading(probe->view) != FALSE ||
      webkit_web_view_get_estimated_load_progress(probe->view) < 1.0) {
    return G_SOURCE_CONTINUE;
  }
  run_next_case();
  return G_SOURCE_REMOVE;
}

gboolean give_up(gpointer /*unused*/) {
  probe->timed_out = true;
  probe->deadline = 0;
  if (probe->window != nullptr) gtk_widget_destroy(GTK_WIDGET(probe->window));
  return G_SOURCE_REMOVE;
}

void find_the_page(WindowShell& shell) {
  probe->window = shell.window(kMainWindowLabel);
  ASSERT_NE(probe->window, nullptr);
  probe->view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(probe->window)));
  probe->acceleration =
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(probe->view));
  g_timeout_add(50, &start_when_loaded, nullptr);
  // A loaded machine starts WebKit's processes slowly.
  probe->deadline = g_timeout_add_seconds(120, &give_up, nullptr);
}

TEST(WindowPermissionTest, ThePageGetsTheMicrophoneAndNothingElse) {
  const tavrix::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  const tavrix::testing::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);

  Probe run;
  run.cases = {
      {"{audio: true}", "granted audio:live"},
      {"{video: true}", "refused NotAllowedError"},
      {"{audio: true, video: true}", "refused NotAllowedError"},
      // Asked again after the refusals: still the handler's grant.
      {"{audio: {echoCancellation: false}}", "granted audio:live"},
  };
  probe = &run;
  const AppContext context = build_app_context();
  CommandDispatcher dispatcher(std::make_shared<RefusingRunner>());
  auto shell = WindowShell::create(context, dispatcher, Automation::Allowed, &find_the_page);
  ASSERT_TRUE(shell) << shell.error();
  (*shell)->run();
  if (run.deadline != 0) g_source_remove(run.deadline);
  dispatcher.wait_idle();
  probe = nullptr;

  ASSERT_FALSE(run.timed_out) << "answered " << run.outcomes.size() << " of " << run.cases.size();
  ASSERT_EQ(run.outcomes.size(), run.cases.size());
  for (std::size_t i = 0; i < run.cases.size(); ++i) {
    EXPECT_EQ(run.outcomes[i], run.cases[i].outcome) << run.cases[i].constraints;
  }
  // The view paints on the CPU where the machine has no GPU (as here, under Xvfb), and leaves
  // WebKit's default otherwise.
  EXPECT_EQ(run.acceleration == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            !gpu_render_node_present());
}

}  // namespace
}  // namespace tavrix::desktop
