// The page's alert, confirm and prompt through the real shell on a private X server: each call
// opens the shell's own dialog (not WebKit's, titled with the page's internal address), which
// this test reads and answers as a user would; the page gets the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window_page_run.hpp"

// The window program ends with _Exit (as tavrix-desktop does): GTK, fontconfig, D-Bus and WebKit
// keep their one-time allocations until then, and a leak check at a normal exit lists only
// theirs.
extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_leaks=0";
}

namespace tavrix::desktop {
namespace {

// Markup and line breaks, shown as they stand.
constexpr const char* kQuestion = "Approve <b>this</b> & that?\n\nProceed?";
constexpr const char* kNoEntry = "(no entry)";

struct DialogCase {
  std::string call;   // the page's call, as JavaScript
  const char* typed;  // put into the prompt's entry before answering, or null
  GtkResponseType answer;
  const char* buttons;   // what the dialog offers
  const char* message;   // the text it shows
  const char* entry;     // the prompt's entry as it opens
  const char* returned;  // what the page's call returns, as JSON
};

// What one open dialog looked like.
struct Seen {
  std::string title;
  std::string message;
  std::string buttons;
  std::string entry = kNoEntry;
  bool modal_over_main = false;
};

// The dialog being waited for, and what the test saw of every dialog.
struct Answering {
  const std::vector<DialogCase>* cases = nullptr;
  std::vector<Seen> seen;
  GtkWindow* main = nullptr;
};
Answering* answering = nullptr;

GtkDialog* open_dialog() {
  GtkDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) != FALSE) {
      found = GTK_DIALOG(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Once the page's call has opened the dialog: reads its title, text, buttons and entry, then
// answers it as the case says.
gboolean answer_dialog(gpointer /*unused*/) {
  GtkDialog* dialog = open_dialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  const DialogCase& now = (*answering->cases)[answering->seen.size()];
  Seen seen;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
  seen.modal_over_main = gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE &&
                         gtk_window_get_transient_for(GTK_WINDOW(dialog)) == answering->main;
  for (const GtkResponseType response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response)) {
      if (!seen.buttons.empty()) seen.buttons += ",";
      seen.buttons += gtk_button_get_label(GTK_BUTTON(button));
    }
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
  for (GList* item = children; item != nullptr; item = item->next) {
    if (GTK_IS_LABEL(item->data)) seen.message = gtk_label_get_text(GTK_LABEL(item->data));
    if (GTK_IS_ENTRY(item->data)) {
      seen.entry = gtk_entry_get_text(GTK_ENTRY(item->data));
      if (now.typed != nullptr) gtk_entry_set_text(GTK_ENTRY(item->data), now.typed);
    }
  }
  g_list_free(children);
  answering->seen.push_back(seen);
  gtk_dialog_response(dialog, now.answer);
  return G_SOURCE_REMOVE;
}

TEST(WindowScriptDialogTest, ThePageAsksThroughTheShellsOwnDialog) {
  const std::string confirm = std::string("confirm(`") + kQuestion + "`)";
  const std::string prompt = "prompt('Edit encrypted memory content:', 'old text')";
  const std::vector<DialogCase> cases = {
      {confirm, nullptr, GTK_RESPONSE_OK, "_Cancel,_OK", kQuestion, kNoEntry, "true"},
      {confirm, nullptr, GTK_RESPONSE_CANCEL, "_Cancel,_OK", kQuestion, kNoEntry, "false"},
      // Escape or the window's close button.
      {confirm, nullptr, GTK_RESPONSE_DELETE_EVENT, "_Cancel,_OK", kQuestion, kNoEntry, "false"},
      {"alert('Saved.')", nullptr, GTK_RESPONSE_OK, "_OK", "Saved.", kNoEntry, "null"},
      {prompt, "new text", GTK_RESPONSE_OK, "_Cancel,_OK",
       "Edit encrypted memory content:", "old text", "\"new text\""},
      {prompt, "new text", GTK_RESPONSE_CANCEL, "_Cancel,_OK",
       "Edit encrypted memory content:", "old text", "null"},
  };
  std::vector<std::string> bodies;
  for (const DialogCase& c : cases)
    bodies.push_back("return JSON.stringify(" + c.call + " ?? null);");
  Answering run;
  run.cases = &cases;
  answering = &run;
  const PageRun page = run_in_page(bodies, Automation::Off, [](std::size_t, GtkWindow* main) {
    answering->main = main;
    g_timeout_add(20, &answer_dialog, nullptr);
  });
  answering = nullptr;

  ASSERT_FALSE(page.timed_out) << "answered " << page.returned.size() << " of " << cases.size();
  ASSERT_EQ(run.seen.size(), cases.size());
  ASSERT_EQ(page.returned.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DialogCase& expected = cases[i];
    const Seen& seen = run.seen[i];
    SCOPED_TRACE(expected.call + " answered " + std::to_string(expected.answer));
    EXPECT_EQ(seen.title, "DOVRA TAVRIX");
    EXPECT_TRUE(seen.modal_over_main);
    EXPECT_EQ(seen.message, expected.message);
    EXPECT_EQ(seen.buttons, expected.buttons);
    EXPECT_EQ(seen.entry, expected.entry);
    EXPECT_EQ(page.returned[i], expected.returned);
  }
}

}  // namespace
}  // namespace tavrix::desktop
