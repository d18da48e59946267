#pragma once

// The real window shell on a private X server, for the tests that run scripts in its page: the
// application's window opens (its page calls find no core and are refused), each script runs in
// the page once it has loaded, one after the other, and the window closes after the last.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "dispatcher.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"
#include "window_shell.hpp"

namespace tavrix::desktop {

class RefusingRunner final : public CommandRunner {
 public:
  CommandAnswer run(Command /*command*/, const CommandArgs& /*args*/,
                    EventSink& /*events*/) override {
    return std::unexpected(std::string("no core in this test"));
  }
};

struct PageRun {
  std::vector<std::string> returned;  // each script's result as text, or "script failed: ..."
  bool timed_out = false;             // the page did not load, or a script did not return
  WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
};

namespace page_run_detail {

struct State {
  std::vector<std::string> bodies;
  std::function<void(std::size_t, GtkWindow*)> before_each;
  PageRun run;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  guint deadline = 0;
};
inline State* state = nullptr;

void run_next();

inline void on_returned(GObject* view, GAsyncResult* result, gpointer /*unused*/) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    state->run.returned.emplace_back(text != nullptr ? text : "");
    g_free(text);
    g_object_unref(value);
  } else {
    state->run.returned.push_back(std::string("script failed: ") +
                                  (error != nullptr ? error->message : "?"));
    g_clear_error(&error);
  }
  run_next();
}

inline void run_next() {
  const std::size_t next = state->run.returned.size();
  if (next == state->bodies.size()) {
    gtk_widget_destroy(GTK_WIDGET(state->window));  // the last window: the shell's loop ends
    return;
  }
  if (state->before_each) state->before_each(next, state->window);
  webkit_web_view_call_async_javascript_function(state->view, state->bodies[next].c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, &on_returned,
                                                 nullptr);
}

inline gboolean start_when_loaded(gpointer /*unused*/) {
  if (webkit_web_view_is_loading(state->view) != FALSE ||
      webkit_web_view_get_estimated_load_progress(state->view) < 1.0) {
    return G_SOURCE_CONTINUE;
  }
  run_next();
  return G_SOURCE_REMOVE;
}

inline gboolean give_up(gpointer /*unused*/) {
  state->run.timed_out = true;
  state->deadline = 0;
  // Every window, dialogs first: the shell's loop ends with the last.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (item->data != state->window) gtk_widget_destroy(GTK_WIDGET(item->data));
  }
  g_list_free(toplevels);
  if (state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
  return G_SOURCE_REMOVE;
}

inline void find_the_page(WindowShell& shell) {
  // A loaded machine starts WebKit's processes slowly.
  state->deadline = g_timeout_add_seconds(120, &give_up, nullptr);
  state->window = shell.window(kMainWindowLabel);
  if (state->window == nullptr) return;
  state->view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(state->window)));
  state->run.acceleration =
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(state->view));
  g_timeout_add(50, &start_when_loaded, nullptr);
}

}  // namespace page_run_detail

// Opens the application's window in the real shell on a private X server (HOME and the XDG
// folders in a temporary folder), runs each of `bodies` (the bodies of async functions) in its
// page in turn, calling `before_each(index, window)` on the main thread before each, and answers
// what each returned. Main thread only; one run at a time.
inline PageRun run_in_page(std::vector<std::string> bodies, Automation automation,
                           std::function<void(std::size_t, GtkWindow*)> before_each = {}) {
  const tavrix::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  const tavrix::testing::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);

  page_run_detail::State run;
  run.bodies = std::move(bodies);
  run.before_each = std::move(before_each);
  page_run_detail::state = &run;
  const AppContext context = build_app_context();
  CommandDispatcher dispatcher(std::make_shared<RefusingRunner>());
  auto shell =
      WindowShell::create(context, dispatcher, automation, &page_run_detail::find_the_page);
  if (!shell) {
    run.run.timed_out = true;
    run.run.returned.push_back("no shell: " + shell.error());
  } else {
    (*shell)->run();
  }
  if (run.deadline != 0) g_source_remove(run.deadline);
  dispatcher.wait_idle();
  page_run_detail::state = nullptr;
  return run.run;
}

}  // namespace tavrix::desktop
