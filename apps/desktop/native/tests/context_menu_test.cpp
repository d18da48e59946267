// The page's context menu as the window trims it: WebKit's own menus, built as WebKit offers
// them, over an editable field and elsewhere on the page.
#include "context_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrix::desktop {
namespace {

// One menu as offered, the place it was opened over, and what should be left of it. what labels
// the case in failure messages.
struct MenuCase {
  std::string what;
  MenuTarget target;
  std::vector<WebKitContextMenuAction> offered;
  std::vector<WebKitContextMenuAction> left;  // the menu that opens, or none when empty
};

// Builds a real menu from a list of actions, with NO_ACTION standing for a separator. The menu
// takes over the floating reference of each appended item, so only the menu itself is left for the
// caller to release.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (const WebKitContextMenuAction action : actions) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

// Reads a menu back in order as the counterpart of menu_of. Separators are not skipped, so one
// left behind by the trimming would make the comparison fail. The list belongs to the menu and is
// not freed here.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    actions.push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
  }
  return actions;
}

TEST(ContextMenuTest, OnlyAnEditableFieldGetsAMenuAndOnlyItsCutCopyAndPaste) {
  // The cases cover both targets. Copy is dropped over page text but kept in a field, so the
  // target decides and not the action alone. In the fourth case reload, paste, paste and select
  // all shrink to a single paste, and in the last nothing is left, so no menu may open.
  const std::vector<MenuCase> cases = {
      {"the page's browser menu",
       MenuTarget::Page,
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
      {"selected text of the page",
       MenuTarget::Page,
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"a field with a selection",
       MenuTarget::EditableField,
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"an empty field, browser items and a doubled paste",
       MenuTarget::EditableField,
       {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
       {WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"a field offering nothing to edit",
       MenuTarget::EditableField,
       {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
  };
  for (const MenuCase& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    // The hit test result carries the target as context bits: the editable bit marks a field,
    // while the page cases have the selection bit instead, so selected text alone must not count
    // as editable.
    auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(
        WEBKIT_TYPE_HIT_TEST_RESULT, "context",
        c.target == MenuTarget::EditableField
            ? WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT | WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE
            : WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT | WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION,
        nullptr));
    // TRUE tells WebKit to show no menu, FALSE to show the one passed in. The view, the event and
    // the user data are null here, so this call has to work from the menu and the hit result
    // alone.
    const gboolean no_menu = trim_context_menu(nullptr, menu, nullptr, hit, nullptr);
    EXPECT_EQ(no_menu == TRUE, c.left.empty()) << c.what;
    // The trimming happens in place, so the result is read from the same menu object. After TRUE
    // nothing opens and its content does not matter.
    if (no_menu == FALSE) {
      EXPECT_EQ(actions_of(menu), c.left) << c.what;
    }
    // Both objects were created in this round of the loop and are released in it.
    g_object_unref(hit);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace tavrix::desktop
