#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tavrix::desktop {

// The page's alert, confirm and prompt calls (and a question before it is left) in the shell's
// own dialog instead of WebKit's, which is titled with the page's internal address: a modal
// dialog over `parent` (none: a window of its own) titled `title`, holding the page's text as it
// stands, with "OK" (and "Cancel" for a question; an entry with the page's default text for a
// prompt). The page waits until the user answers: OK confirms or hands back the entry's text;
// Cancel, Escape or closing the dialog declines (a prompt then answers null).
//
// Main thread only. Keeps its own reference to `dialog` until answered; a dialog still open
// when `parent` is destroyed goes with it and declines.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog, const std::string& title);

// A message of the program's own before any of its windows exists (a start that cannot go on):
// a window titled `title` holding `message` as plain text and "OK". Returns once the user has
// answered it (OK, Enter, Escape or closing it). Main thread, GTK initialised, no main loop
// running.
void show_message_window(const std::string& title, const std::string& message);

}  // namespace tavrix::desktop
