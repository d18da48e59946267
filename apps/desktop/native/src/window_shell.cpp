/*
 * Starts the GTK application, keeps its windows and web views, and carries events and start
 * requests to them. Control runs from create, which loads each configured page into a view without
 * a window, through run and the first activation, which builds the windows around those views and
 * calls the set-up hook. The label ties the parts together: a view waits under it until its window
 * takes it over, and the window is then found under it until destroyed. Events sent from other
 * threads pass through the shared queue, so the view lists are touched on the main thread.
 */
#include "window_shell.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "page_assets.hpp"
#include "render_policy.hpp"

namespace tavrix::desktop {
namespace {

// Delivers events to the shell's web views on the main thread, in the order they were sent.
class ShellEvents final : public EventSink {
 public:
  // Keeps the shell as a plain pointer: the shell owns this sink through events_, and a shared
  // pointer back would keep both alive for good.
  ShellEvents(std::shared_ptr<MainThreadQueue> queue, WindowShell* shell)
      : queue_(std::move(queue)), shell_(shell) {}
  void deliver(const Event& event) override {
    // The event is copied into the job, because the caller's object may be gone by the time the
    // main thread runs it.
    queue_->post([shell = shell_, event] { shell->deliver(event); });
  }

 private:
  std::shared_ptr<MainThreadQueue> queue_;
  WindowShell* shell_;  // lives until the process ends (the loop never outlives it)
};

// Runs as a GLib source inside the main loop, not in the signal context, so calling GTK here is
// allowed. The source stays installed so that run can still remove it by its id afterwards.
gboolean quit_on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// The stream borrows the bytes without copying, which is enough because decoding finishes before
// the stream is released. Gives null when the bytes do not decode; otherwise the caller owns the
// reference.
GdkPixbuf* icon_from_png(std::span<const unsigned char> png) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

void paint_background(GtkWidget* widget, const GdkRGBA& colour) {
  gchar* colour_text = gdk_rgba_to_string(&colour);
  gchar* css = g_strdup_printf("window { background-color: %s; }", colour_text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // A provider added to one widget's style context styles that widget alone, so each window can
  // have its own colour. The context keeps its own reference, hence the unref below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  g_free(css);
  g_free(colour_text);
}

// Maps channels of 0 to 255 onto GDK's 0.0 to 1.0: 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA rgba_of(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

// The time of the user's action that an X startup notification id carries ("..._TIME<n>"), or
// GDK_CURRENT_TIME when it names none.
guint32 startup_time(std::string_view startup_id) {
  constexpr std::string_view kTime = "_TIME";
  // Searches from the end, so an earlier "_TIME" inside the id's free text is passed over:
  // "a_TIMEb_TIME4711" leaves the digits "4711".
  const std::size_t at = startup_id.rfind(kTime);
  if (at == std::string_view::npos) return GDK_CURRENT_TIME;
  const std::string_view digits = startup_id.substr(at + kTime.size());
  guint32 time = GDK_CURRENT_TIME;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // The number counts only when it uses up the whole rest. "12x" stops early, an empty rest is no
  // number and a value above 32 bits is out of range; each gives GDK_CURRENT_TIME.
  return error == std::errc() && end == digits.data() + digits.size() ? time : GDK_CURRENT_TIME;
}

// Destroying the window sets off the "destroy" handlers, which take it out of windows_ and its
// view out of the view lists. A view not yet in a window is its own top level and no GtkWindow, so
// nothing happens then.
void on_view_close(WebKitWebView* view, gpointer /*unused*/) {
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) {
    gtk_widget_destroy(top);
  }
}

}  // namespace

// queue_ is declared before events_ in the class and so is initialised first; the sink needs the
// finished queue. Swapping the two declarations would hand it an empty pointer.
WindowShell::WindowShell(const AppContext& context, CommandDispatcher& dispatcher,
                         Automation automation, bool gpu, SetupHook hook)
    : context_(context),
      dispatcher_(dispatcher),
      automation_(automation),
      gpu_(gpu),
      hook_(hook),
      queue_(MainThreadQueue::create()),
      events_(std::make_shared<ShellEvents>(queue_, this)) {}

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create(
    const AppContext& context, CommandDispatcher& dispatcher, Automation automation,
    SetupHook hook) {
  g_set_prgname(context.identity.package_name.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  const bool gpu = gpu_render_node_present();
  keep_off_software_gl(gpu);
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  // The constructor is private, so std::make_unique cannot reach it. From here on an early return
  // would release what the shell has gathered.
  std::unique_ptr<WindowShell> shell(new WindowShell(context, dispatcher, automation, gpu, hook));
  shell->web_context_ = webkit_web_context_new();
  // The scheme has to be registered before start_page below, since the pages are loaded through
  // it.
  shell->install_scheme();
  if (automation == Automation::Allowed) {
    webkit_web_context_set_automation_allowed(shell->web_context_, TRUE);
    g_signal_connect(
        shell->web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext* /*ctx*/, WebKitAutomationSession* session, gpointer self) {
          auto* shell = static_cast<WindowShell*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->context_.identity.package_name.c_str());
          const SemanticVersion& v = shell->context_.version;
          webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                              static_cast<guint64>(v.minor),
                                              static_cast<guint64>(v.patch));
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          // Connected on the session, as each new session asks for its view by itself. The answer
          // is the existing main view, or null to refuse.
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession* /*s*/, gpointer data) {
                             return static_cast<WindowShell*>(data)->view_for_automation();
                           }),
                           shell);
        }),
        shell.get());
  }
  // The pages start loading before anything else is built: the web process starts and loads
  // while the application registers and the windows are made, instead of after.
  for (const WindowConfig& config : context.windows) shell->start_page(config);
  // Not unique on the session bus: the core's lock keeps one running program per data folder,
  // and a second start on the folder brings this one's window to the front (present_requests).
  shell->app_ = gtk_application_new(context.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  // Nothing opens here: the signal arrives once run has started the application.
  g_signal_connect(shell->app_, "activate", G_CALLBACK(&WindowShell::on_activate), shell.get());
  return shell;
}

WindowShell::~WindowShell() {
  // Views are left here only when their windows were never made. Releasing the last reference can
  // emit "destroy" and so call forget_view, which changes other containers but not loading_views_,
  // so the loop's iterator stays valid.
  for (const auto& [label, view] : loading_views_) g_object_unref(view);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (app_ != nullptr) g_object_unref(app_);
}

int WindowShell::run() {
  const guint term = g_unix_signal_add(SIGTERM, &quit_on_signal, app_);
  const guint interrupt = g_unix_signal_add(SIGINT, &quit_on_signal, app_);
  // Only the program's own name: GApplication's options are not ours to offer.
  char name[] = "tavrix-desktop";
  // The argument list ends with a null pointer, as a C argv must; the count passed below is 1.
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  g_source_remove(term);
  g_source_remove(interrupt);
  return status;
}

void WindowShell::on_activate(GtkApplication* /*app*/, void* self) {
  static_cast<WindowShell*>(self)->activate();
}

void WindowShell::activate() {
  // GApplication may emit "activate" more than once. Without this guard a repeat would open a
  // second set of windows and run the hook again.
  if (activated_) return;
  activated_ = true;
  for (const WindowConfig& config : context_.windows) open_window(config);
  // The hook comes after the loop because it looks windows up by label.
  if (hook_ != nullptr) hook_(*this);
}

GtkWindow* WindowShell::open_window(const WindowConfig& config) {
  GtkWidget* widget = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  // Only the minimum size is flagged as set, so GTK ignores the other, zeroed fields of the
  // structure.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_from_png(context_.window_icon_png)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  paint_background(widget, rgba_of(config.background));

  WebKitWebView* view = start_page(config);
  // Erasing the entry drops only the pointer. The reference taken in start_page now belongs to
  // this function and is given up after the container has taken its own; releasing it first could
  // destroy the view.
  loading_views_.erase(config.label);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_unref(view);  // the window holds it now

  windows_[config.label] = window;
  struct Forget {
    WindowShell* shell;
    std::string label;
  };
  // The window can be destroyed by the user, the page or the program, so the entry is removed by
  // signal. The label is copied into Forget because the handler may run long after this call; the
  // closure's notify function deletes it when the handler is disconnected.
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(+[](GtkWidget* /*w*/, gpointer data) {
        auto* forget = static_cast<Forget*>(data);
        forget->shell->windows_.erase(forget->label);
      }),
      new Forget{this, config.label},
      [](gpointer data, GClosure* /*closure*/) { delete static_cast<Forget*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(widget);
  gtk_window_present(window);
  return window;
}

// The view of the window `config` describes, loading its page; made once, before its window.
WebKitWebView* WindowShell::start_page(const WindowConfig& config) {
  // The first call for a label comes from create and the second from open_window, which gets the
  // same view back instead of loading the page twice.
  if (const auto found = loading_views_.find(config.label); found != loading_views_.end()) {
    return found->second;
  }
  WebKitWebView* view = create_view();
  // A new widget has a floating reference. Sinking it makes it a real one, which keeps the view
  // alive while it has no parent.
  g_object_ref_sink(view);
  const GdkRGBA background = rgba_of(config.background);
  webkit_web_view_set_background_color(view, &background);
  if (config.label == kMainWindowLabel) main_view_ = view;
  const std::string uri = std::string(kPageOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view, uri.c_str());
  loading_views_.emplace(config.label, view);
  return view;
}

WebKitWebView* WindowShell::create_view() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Recorded test devices stand in for a microphone under automation only.
  webkit_settings_set_enable_mock_capture_devices(settings, automation_ == Automation::Allowed);
  // No GPU: WebKit paints on the CPU instead of compositing through the software GL.
  if (!gpu_) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context, content manager and automation flag can be set only at construction, hence
  // g_object_new with all properties at once. The view holds its own references, so the local ones
  // are dropped after it.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                   manager, "settings", settings, "is-controlled-by-automation",
                   automation_ == Automation::Allowed ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  views_.push_back(view);
  // Lets handle_invoke find the calling view, since a script message names only its manager.
  view_of_manager_[manager] = view;
  configure_view(view);
  g_signal_connect(view, "close", G_CALLBACK(&on_view_close), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](WebKitWebView* v, gpointer self) {
                     static_cast<WindowShell*>(self)->forget_view(v);
                   }),
                   this);
  return view;
}

void WindowShell::forget_view(WebKitWebView* view) {
  std::erase(views_, view);
  // The map is keyed by manager, so the entry is searched by its value.
  std::erase_if(view_of_manager_, [view](const auto& entry) { return entry.second == view; });
  if (main_view_ == view) main_view_ = nullptr;
}

// The automation session asks for its browsing context: it gets the main window's view (made
// for automation from the start); a second one is refused, as the page's new windows are.
WebKitWebView* WindowShell::view_for_automation() {
  // The flag is not reset, so the view is handed out at most once in the shell's life, even if a
  // later session asks.
  if (main_view_ == nullptr || main_view_handed_out_) return nullptr;
  main_view_handed_out_ = true;
  return main_view_;
}

GtkWindow* WindowShell::window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

void WindowShell::present(std::string_view label, const std::string& startup_id) {
  GtkWindow* shown = window(label);
  if (shown == nullptr) return;
  // The id is set before presenting, so that GTK ties the raise to the launcher's action. An empty
  // id holds no "_TIME" and gives GDK_CURRENT_TIME below.
  if (!startup_id.empty()) gtk_window_set_startup_id(shown, startup_id.c_str());
  gtk_window_present_with_time(shown, startup_time(startup_id));
}

// Handed to create as the hook, it runs after open_window and so replaces the title from the
// configuration.
void apply_main_window_title(WindowShell& shell) {
  GtkWindow* window = shell.window(kMainWindowLabel);
  if (window == nullptr) return;
  gtk_window_set_title(window, std::string(kMainWindowTitle).c_str());
}

}  // namespace tavrix::desktop
