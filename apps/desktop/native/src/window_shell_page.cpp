// The page's side of the window shell: the tavrix: scheme, the global object and its calls, the
// events, and what the page may and may not do.
#include <glib/gstdio.h>

#include <string>
#include <string_view>

#include "context_menu.hpp"
#include "download_names.hpp"
#include "page_assets.hpp"
#include "page_rules.hpp"
#include "rpc_request.hpp"
#include "script_dialog.hpp"
#include "shell_scripts.hpp"
#include "tavrix/base/json.hpp"
#include "window_shell.hpp"

namespace tavrix::desktop {
namespace {

// Must equal the detail after "::" in the signal name that configure_view connects to, or the
// page's calls reach no handler.
constexpr const char* kMessageChannel = "tavrix";

// The C strings WebKit hands out may be null.
std::string_view text_of(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Gives an empty text when no embedded file has the key, so a misspelt key shows up as a script or
// style sheet without effect, not as an error.
std::string embedded_text(std::string_view key) {
  for (const EmbeddedFile& file : shell_scripts()) {
    if (file.key == key) {
      return {reinterpret_cast<const char*>(file.data.data()), file.data.size()};
    }
  }
  return {};
}

// Answers one request for the page's scheme. Both a foreign address and a path without an asset
// leave `asset` empty and end in the same "not found" error, so the page cannot tell them apart.
void serve_page_file(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageAsset> asset;
  if (is_own_page(text_of(uri)))
    asset = find_page_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(asset->body.size());
  // g_bytes_new copies the body, so the stream stays readable after `asset` goes out of scope,
  // while WebKit may still be reading. Each unref below drops only the local reference; the next
  // object holds its own.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The policy goes out with each served asset, so a document gets it whichever path it was loaded
  // from.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Navigation stays on the page's own scheme; the page's own blobs become downloads; new
// windows are refused.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer /*unused*/) {
  // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
  // handling, as for responses.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_page(text_of(uri))) {
        webkit_policy_decision_use(decision);
      } else if (is_own_blob(text_of(uri))) {
        // Turning the navigation into a download leaves the current page in place.
        // on_download_started then checks the address again before a destination is chosen.
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    default:
      return FALSE;
  }
}

// The microphone, for the application's own page and for sound only.
gboolean decide_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                           gpointer /*unused*/) {
  // Only a capture request that allow_capture accepts returns early. A refused one falls through
  // to the deny at the end, together with the other kinds of permission, such as location or
  // notifications.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const CaptureRequest asked{
        .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
        .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
        .display = webkit_user_media_permission_is_for_display_device(media) != FALSE};
    if (allow_capture(text_of(webkit_web_view_get_uri(view)), asked)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// A file the page saves goes to the user's download folder under a name no file has yet.
gboolean choose_destination(WebKitDownload* download, gchar* suggested, gpointer /*unused*/) {
  const std::filesystem::path folder = user_download_folder();
  // Creates missing parent folders too; the process's umask narrows the mode.
  g_mkdir_with_parents(folder.c_str(), 0777);
  const auto path = numbered_download_path(folder, suggested != nullptr ? suggested : "");
  // Without a free name, or when the path cannot be written as a URI, `uri` is null and the
  // download is cancelled rather than left without a destination.
  gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Covers the gap between picking the name and writing: if a file of that name appears meanwhile,
  // the download fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// Runs for each download of the web context, however it began, so the checks do not rely on
// decide_policy. Both the address and the page in the starting view must be the program's own; a
// download without a view is cancelled.
void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download,
                         gpointer /*unused*/) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!is_own_blob(text_of(uri)) || view == nullptr ||
      !is_own_page(text_of(webkit_web_view_get_uri(view)))) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(&choose_destination), nullptr);
}

// TRUE tells WebKit the dialog is taken care of, which keeps its own from showing. The answer may
// come after this returns.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) {
  static_cast<WindowShell*>(self)->handle_script_dialog(view, dialog);
  return TRUE;
}

// TRUE tells WebKit that the reply is handled here, even when it follows later; PageResponder then
// holds a reference to it.
gboolean on_invoke(WebKitUserContentManager* manager, JSCValue* value,
                   WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WindowShell*>(self)->handle_invoke(manager, value, reply);
  return TRUE;
}

// The text the page's invoke reads: {"ok": result} or {"error": text}.
std::string ok_envelope(const std::string& json) {
  // The result is pasted in unquoted and must already be valid JSON: true gives {"ok":true}.
  return "{\"ok\":" + json + "}";
}
// The text passes through the JSON writer, which escapes it: no "x" gives {"error":"no \"x\""}.
std::string error_envelope(std::string_view text) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(text);
  return base::dump_compact(body);
}

// Hands the page a JavaScript string holding the JSON, not an object. Main thread only; the reply
// takes its own hold on the value, so the local reference is dropped.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Settles one call of the page from the main thread, in the order answers were produced.
class PageResponder final : public Responder {
 public:
  // Takes its own references because the command usually finishes after the signal handler has
  // returned and WebKit has let go of its own. Built on the main thread, in handle_invoke.
  PageResponder(std::shared_ptr<MainThreadQueue> queue, WebKitScriptMessageReply* reply,
                JSCContext* context)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A copy would hold the same two raw pointers without references of its own, and both
  // destructors would release them.
  PageResponder(const PageResponder&) = delete;
  PageResponder& operator=(const PageResponder&) = delete;
  ~PageResponder() override {
    // The last handle may go on a worker: GLib objects are released on the main thread.
    queue_->post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(std::string json) override { settle(ok_envelope(json)); }
  void reject(std::string text) override { settle(error_envelope(text)); }

 private:
  // May be called from a worker, so it only posts: the envelope moves into the job and the
  // JavaScript value is made on the main thread. The job does not capture `this`, which may be
  // gone by then.
  void settle(std::string envelope) {
    queue_->post([reply = reply_, context = context_, envelope = std::move(envelope)] {
      answer(reply, context, envelope);
    });
  }

  std::shared_ptr<MainThreadQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

// Called once from create, before the first page loads. The download handler sits on the context
// and so covers all views made with it.
void WindowShell::install_scheme() {
  webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(),
                                         &serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure context, as the microphone needs.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(&on_download_started), nullptr);
}

// Called by create_view before the address is loaded, so the script and the handlers are in place
// for the first document.
void WindowShell::configure_view(WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string script = embedded_text("global-object.js");
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  // WebKit expects a list ended by null. The pattern keeps the script and the style sheet to
  // addresses under the page's origin, and the top-frame setting keeps them out of embedded
  // frames.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  // The same flag turned hardware acceleration off in create_view, so the sheet applies only where
  // WebKit paints on the CPU.
  if (!gpu_) {
    const std::string css = embedded_text("cpu-painting.css");
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_AUTHOR, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(manager, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  // Connected before the handler is registered, so that no message can arrive without a listener.
  g_signal_connect(manager, "script-message-with-reply-received::tavrix", G_CALLBACK(&on_invoke),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageChannel,
                                                                         nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&decide_permission), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&trim_context_menu), nullptr);
  // Returning null refuses the new view, for a request that gets here without being stopped in
  // decide_policy.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
}

// Takes one call of the page through its checks and on to the dispatcher. Each early return
// answers first, since the page's promise would otherwise stay open. The caller is checked before
// its message is read.
void WindowShell::handle_invoke(WebKitUserContentManager* manager, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // The manager identifies the calling view; a manager whose view was forgotten is no longer in
  // the map and is refused.
  const auto found = view_of_manager_.find(manager);
  if (found == view_of_manager_.end() ||
      !is_own_page(text_of(webkit_web_view_get_uri(found->second)))) {
    answer(reply, context, error_envelope("refused: only the application's own page may call"));
    return;
  }
  if (jsc_value_is_string(value) == FALSE) {
    answer(reply, context, error_envelope("invalid request body: expected a JSON text"));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  // The result has two layers: an empty outer one means memory ran out while reading, an inner
  // error means the text is not a valid request.
  auto read = read_rpc_request_unless_out_of_memory(text != nullptr ? text : "");
  g_free(text);
  if (!read) {
    // Not the message's fault: said so, rather than taken for invalid JSON.
    answer(reply, context, error_envelope(kCallOutOfMemory));
    return;
  }
  auto& request = *read;
  if (!request) {
    answer(reply, context, error_envelope(request.error()));
    return;
  }
  auto responder = std::make_shared<PageResponder>(queue_, reply, context);
  // A false result means no such command, and the reply is settled here instead of through the
  // responder. Only `args` has been moved from, so `cmd` can still be named in the error. The
  // unused responder merely posts the release of its references.
  if (!dispatcher_.dispatch(request->cmd, std::move(request->args), responder, events_)) {
    answer(reply, context, error_envelope(command_not_found_text(request->cmd)));
  }
}

void WindowShell::handle_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // A view not yet placed in a window is its own top level and no GtkWindow; the dialog then gets
  // no parent.
  show_script_dialog(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, dialog,
                     context_.identity.product_name);
}

// Reached through ShellEvents on the main thread. An event named "tick" with payload {"n":1}
// becomes window.__TAVRIX_DELIVER__("tick",{"n":1}); where the JSON writer supplies the quotes
// around the name.
void WindowShell::deliver(const Event& event) {
  // The payload is compact JSON from our own writer, so it is a JavaScript literal as it stands.
  const std::string script = "window.__TAVRIX_DELIVER__(" +
                             base::dump_compact(base::Json(event.name)) + "," + event.payload +
                             ");";
  for (WebKitWebView* view : views_) {
    // Checked at each delivery, as a view's address can change; a view showing anything else
    // misses the event, and it is not kept for later.
    if (!is_own_page(text_of(webkit_web_view_get_uri(view)))) continue;
    // No callback is given, so the call does not wait for the script and an error thrown in it is
    // not reported here.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

}  // namespace tavrix::desktop
