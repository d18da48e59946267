/*
 * Trims WebKit's context menu in two steps: the handler gathers the items and their stock actions,
 * a pure filter picks the actions that stay, and the handler then removes the other items. The two
 * vectors in the handler are filled in one loop, so an index means the same item in both.
 */
#include "context_menu.hpp"

#include <algorithm>

namespace tavrix::desktop {

std::vector<WebKitContextMenuAction> kept_menu_actions(
    std::span<const WebKitContextMenuAction> offered, MenuTarget target) {
  std::vector<WebKitContextMenuAction> kept;
  if (target != MenuTarget::EditableField) return kept;
  for (const WebKitContextMenuAction action : offered) {
    const bool editing = action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                         action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                         action == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    if (editing && std::ranges::find(kept, action) == kept.end()) kept.push_back(action);
  }
  return kept;
}

gboolean trim_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu, GdkEvent* /*event*/,
                           WebKitHitTestResult* hit, gpointer /*unused*/) {
  const MenuTarget target = hit != nullptr && webkit_hit_test_result_context_is_editable(hit)
                                ? MenuTarget::EditableField
                                : MenuTarget::Page;
  // The items are copied out first, since removing one changes the list that this walk follows.
  std::vector<WebKitContextMenuItem*> items;
  std::vector<WebKitContextMenuAction> offered;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    items.push_back(entry);
    offered.push_back(webkit_context_menu_item_get_stock_action(entry));
  }
  std::vector<WebKitContextMenuAction> kept = kept_menu_actions(offered, target);
  if (kept.empty()) return TRUE;
  // Each kept action once, the first item that offers it; every other item goes.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto found = std::ranges::find(kept, offered[i]);
    if (found != kept.end()) {
      // Using up the action makes a later duplicate miss: with Copy, Reload, Copy offered, the
      // first Copy stays and the other two items are removed.
      kept.erase(found);
    } else {
      webkit_context_menu_remove(menu, items[i]);
    }
  }
  return FALSE;
}

}  // namespace tavrix::desktop
