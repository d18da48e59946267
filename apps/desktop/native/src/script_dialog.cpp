/*
 * Shows a page's script dialogs as GTK dialogs without blocking, and a standalone message in a
 * window that does block. show_script_dialog builds the dialog, ties an OpenDialog to its signals
 * and returns; on_response later records the answer and destroys the widget, and on_destroy then
 * closes the request and frees the state. Every way a dialog can end passes through on_destroy, so
 * the page is released exactly once. show_message_window runs its own main loop until its window
 * is destroyed.
 */
#include "script_dialog.hpp"

namespace tavrix::desktop {
namespace {

// What one open dialog answers to: the page's request (one reference) and the prompt's entry.
struct OpenDialog {
  WebKitScriptDialog* request;
  GtkEntry* entry;  // null unless a prompt
};

// Any response but OK, closing the window included, counts as a refusal.
void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->request, accepted ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Not set, the prompt answers null.
      if (accepted)
        webkit_script_dialog_prompt_set_text(open->request, gtk_entry_get_text(open->entry));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    default:
      break;
  }
  // This runs on_destroy, which deletes open, so nothing here may use open afterwards.
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// The dialog is gone (answered, or destroyed with its window): the page goes on.
void on_destroy(GtkWidget* /*widget*/, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Closing comes before the unref, since that may drop the last reference to the request.
  webkit_script_dialog_close(open->request);
  webkit_script_dialog_unref(open->request);
  delete open;
}

// A text as it stands (never markup), wrapped, selectable.
GtkWidget* message_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  return label;
}

gboolean close_on_escape(GtkWidget* widget, GdkEventKey* event, gpointer /*unused*/) {
  // FALSE lets other keys go on to the usual handling, such as Enter for the default button.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_destroy(widget);
  return TRUE;
}

}  // namespace

void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog, const std::string& title) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* widget = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  // If the parent goes first, the dialog is destroyed with it and on_destroy still releases the
  // page.
  gtk_window_set_destroy_with_parent(window, TRUE);
  if (parent != nullptr) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  }

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(widget));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 12);
  gtk_box_pack_start(GTK_BOX(content), message_label(webkit_script_dialog_get_message(dialog)),
                     FALSE, FALSE, 0);

  GtkEntry* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_text(entry, webkit_script_dialog_prompt_get_default_text(dialog));
    // Enter in the entry then acts as the default button, OK.
    gtk_entry_set_activates_default(entry, TRUE);
    gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(entry), FALSE, FALSE, 0);
  }

  // An alert has nothing to refuse, so it gets OK alone.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(widget), "_Cancel", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(widget), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);

  // The extra reference keeps the request alive after this function returns. on_destroy gives it
  // back and deletes the struct.
  auto* open = new OpenDialog{webkit_script_dialog_ref(dialog), entry};
  g_signal_connect(widget, "response", G_CALLBACK(&on_response), open);
  g_signal_connect(widget, "destroy", G_CALLBACK(&on_destroy), open);
  gtk_widget_show_all(widget);
  if (entry != nullptr) gtk_widget_grab_focus(GTK_WIDGET(entry));
  gtk_window_present(window);
}

// Blocks the caller until the window is closed. GTK must be initialised before the call.
void show_message_window(const std::string& title, const std::string& message) {
  // A window of its own rather than a dialog: there is no window it could belong to.
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(content), 18);
  gtk_box_pack_start(GTK_BOX(content), message_label(message.c_str()), FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  GtkWidget* ok = gtk_button_new_with_mnemonic("_OK");
  gtk_container_add(GTK_CONTAINER(buttons), ok);
  gtk_box_pack_end(GTK_BOX(content), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), content);

  // The swapped form passes the window, not the button, to gtk_widget_destroy, so a click closes
  // the whole window.
  g_signal_connect_swapped(ok, "clicked", G_CALLBACK(&gtk_widget_destroy), widget);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(&close_on_escape), nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // OK, Escape and the window's close button all end in destroy, so this one handler is enough to
  // end the loop.
  g_signal_connect_swapped(widget, "destroy", G_CALLBACK(&g_main_loop_quit), loop);
  // A button must be able to be the default before the window accepts it as such.
  gtk_widget_set_can_default(ok, TRUE);
  gtk_window_set_default(window, ok);
  // The focus on OK before the window shows: otherwise the label takes it and selects its text.
  gtk_widget_grab_focus(ok);
  gtk_widget_show_all(widget);
  gtk_window_present(window);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace tavrix::desktop
