#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "main_thread_queue.hpp"

namespace tavrix::desktop {

// Whether WebKitWebDriver may drive the program (only when started with --automation).
enum class Automation { Off, Allowed };

// The window shell on GTK 3 and WebKitGTK: the application, its configured windows, each with a
// web view showing the page from the tavrix: scheme, the page's global object (invoke and
// listen) and the rules of what the page may do: no navigation away from its own scheme, no new
// windows, its own blob: downloads saved without overwriting anything, the microphone for itself
// only, no developer tools, no browser context menu (Cut, Copy and Paste in editable fields). The
// page's script dialogs are the shell's own, titled with the product name. Where WebKit paints on
// the CPU, the page gets the shell's style sheet for that painting (opaque fills where the page's
// look relies on a backdrop blur).
//
// Created, run and destroyed on the main thread; GTK and WebKit are called there only. Calls the
// page makes run on the dispatcher's workers; their answers and the events come back through
// one queue, in order.
class WindowShell {
 public:
  // Runs once while the application is built, after the configured windows exist.
  using SetupHook = void (*)(WindowShell& shell);

  // Opens the display, starts loading the page of every configured window and prepares the
  // application. Fails with a text when there is no display.
  // `context` and `dispatcher` must outlive the shell.
  static std::expected<std::unique_ptr<WindowShell>, std::string> create(
      const AppContext& context, CommandDispatcher& dispatcher, Automation automation,
      SetupHook hook);
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;
  ~WindowShell();

  // Creates the configured windows around their views, runs the set-up hook and runs the event
  // loop until the last window closes or SIGINT or SIGTERM arrives. Answers the loop's exit
  // status.
  int run();

  // The window with `label`, or null.
  [[nodiscard]] GtkWindow* window(std::string_view label) const;

  // Brings the window with `label` to the front (shown, raised and focused, as far as the window
  // manager allows), for the user action that `startup_id` names: a launcher's startup
  // notification id (empty: none). Nothing when there is no such window yet. Main thread.
  void present(std::string_view label, const std::string& startup_id);

  // The queue that runs jobs on the main thread, in order with the page's answers. Any thread.
  [[nodiscard]] std::shared_ptr<MainThreadQueue> main_queue() const { return queue_; }

  // Where events for the page go: every web view of the application. Any thread.
  [[nodiscard]] std::shared_ptr<EventSink> events() const { return events_; }

 private:
  WindowShell(const AppContext& context, CommandDispatcher& dispatcher, Automation automation,
              bool gpu, SetupHook hook);

  void activate();
  GtkWindow* open_window(const WindowConfig& config);
  WebKitWebView* start_page(const WindowConfig& config);
  WebKitWebView* create_view();
  void forget_view(WebKitWebView* view);
  WebKitWebView* view_for_automation();

  static void on_activate(GtkApplication* app, void* self);

  // Page side (window_shell_page.cpp).
  void install_scheme();
  void configure_view(WebKitWebView* view);

 public:  // called from the signal handlers
  void handle_invoke(WebKitUserContentManager* manager, JSCValue* value,
                     WebKitScriptMessageReply* reply);
  // The page's alert, confirm and prompt, in the shell's own dialog titled with the product name.
  void handle_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  void deliver(const Event& event);

 private:
  const AppContext& context_;
  CommandDispatcher& dispatcher_;
  const Automation automation_;
  const bool gpu_;  // a GPU render node exists: WebKit composites through OpenGL
  const SetupHook hook_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::shared_ptr<EventSink> events_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool activated_ = false;
  std::map<std::string, GtkWindow*, std::less<>> windows_;  // by label, while open
  // Views loading their page whose window is not made yet (one reference each).
  std::map<std::string, WebKitWebView*, std::less<>> loading_views_;
  std::vector<WebKitWebView*> views_;  // every live view
  std::map<WebKitUserContentManager*, WebKitWebView*> view_of_manager_;
  WebKitWebView* main_view_ = nullptr;  // the view of window "main"
  bool main_view_handed_out_ = false;   // given to an automation session
};

// The set-up hook: retitles window "main" "DOVRA TAVRIX — Sovereign Personal AI"; nothing when
// there is no such window.
void apply_main_window_title(WindowShell& shell);

}  // namespace tavrix::desktop
