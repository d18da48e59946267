#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <span>
#include <vector>

namespace tavrix::desktop {

// The page's context menu in the window. The window is an application, not a browser: it never
// offers WebKit's browser menu (Back, Forward, Stop, Reload and the like; a reload would drop
// what the page shows). Where the user edits text the menu keeps Cut, Copy and Paste.

// Where the right click (or the menu key) landed.
enum class MenuTarget { Page, EditableField };

// Of the actions WebKit offers, in its order, those the window keeps: Cut, Copy and Paste over
// an editable field, nothing elsewhere. Pure; any thread.
std::vector<WebKitContextMenuAction> kept_menu_actions(
    std::span<const WebKitContextMenuAction> offered, MenuTarget target);

// The web view's "context-menu" handler: removes from `menu` every item kept_menu_actions drops.
// Answers TRUE, so that no menu opens, when nothing is left. Main thread.
gboolean trim_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                           WebKitHitTestResult* hit, gpointer unused);

}  // namespace tavrix::desktop
