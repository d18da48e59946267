// E-mail drafts and WhatsApp through the real GIO desktop layer, each set-up in a probe process
// of its own; the key presses of an automated send go through the real helper and xdotool into
// a real X window under Xvfb.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/hands/os_capabilities.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"
#include "x_clipboard.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Limitation expected when a send was asked for and the recipient holds a usable phone number, but
// keystroke access is missing. The tests compare it as a whole string, so a change of wording must
// be made here and in the outcome together.
constexpr std::string_view kUntrusted =
    "Draft pre-filled in WhatsApp; X11 input (XTEST) access required for automated Return key "
    "dispatch.";
// Limitation expected when the recipient has too few digits for a phone link. It takes precedence
// over kUntrusted: "123456" without keystroke access still reports this one.
constexpr std::string_view kNoNumber =
    "No phone number supplied for direct deep-link; pick the contact in WhatsApp picker and "
    "review before pressing Enter.";

// Builds one mail request for the probe. The attachment key is present in both cases, as a string
// or as JSON null, and the draft test later reads that same key to choose which limitation to
// expect. An empty path would count as an attachment, not as none.
Json email(std::string_view to, std::string_view subject, std::string_view body,
           std::optional<std::string_view> attachment = std::nullopt) {
  Json request{{"op", "email_draft"}, {"to", to}, {"subject", subject}, {"body", body}};
  request["attachment"] = attachment ? Json(*attachment) : Json(nullptr);
  return request;
}

// Builds one WhatsApp request. Each inner pair starts with a string, so the braces give a JSON
// object and not an array. With send false the draft is only staged.
Json whatsapp(std::string_view recipient, std::string_view message, bool send) {
  return {
      {"op", "whatsapp_prepare"}, {"recipient", recipient}, {"message", message}, {"send", send}};
}

// A desktop with a mail program and WhatsApp as the handlers of their links.
class MessagingDesktopTest : public ::testing::Test {
 protected:
  // Registers both handlers and makes them the defaults for their schemes, so a mailto: link
  // starts "thunderbird" and a whatsapp: link starts "whatsapp". The case without handlers needs
  // an empty desktop and therefore does not use this fixture.
  void SetUp() override {
    desktop_.add_entry("thunderbird.desktop",
                       "Name=Thunderbird\nMimeType=x-scheme-handler/mailto;");
    desktop_.add_entry("whatsapp.desktop", "Name=WhatsApp\nMimeType=x-scheme-handler/whatsapp;");
    desktop_.set_defaults({{"x-scheme-handler/mailto", "thunderbird.desktop"},
                           {"x-scheme-handler/whatsapp", "whatsapp.desktop"}});
  }

  // First request of a batch. Its reply takes results[0], which is why the tests read the reply to
  // case i at results[i + 1]. An absent helper or fail_launch is sent as an explicit null.
  [[nodiscard]] Json setup(std::optional<std::string> helper = std::nullopt,
                           std::optional<std::string> fail_launch = std::nullopt) const {
    Json request{{"op", "setup"}, {"output_dir", desktop_.output_dir().string()}};
    request["helper"] = helper ? Json(*helper) : Json(nullptr);
    request["fail_launch"] = fail_launch ? Json(*fail_launch) : Json(nullptr);
    return request;
  }

  // GoogleTest builds a new fixture for each test, so launches do not leak from one test to the
  // next. Within a test they add up over several probe calls.
  FakeDesktop desktop_;
};

// The same input must come out in two forms: the file keeps recipient, subject and body raw, while
// the address escapes them. Spaces become "+" in subject and body but "%20" in the recipient part,
// where "+", "@" and "," stay as they are.
TEST_F(MessagingDesktopTest, DraftsAndTheOneAddressTheMailProgramGets) {
  struct Case {
    Json request;
    std::string draft;    // the file's exact bytes
    std::string address;  // the mail program's one argument
  };
  const std::vector<Case> cases{
      {email("", "Q3 report & plan", "Numbers attached.\nBye"),
       "To: \nSubject: Q3 report & plan\nAttachment: None\n\nNumbers attached.\nBye\n",
       "mailto:?subject=Q3+report+%26+plan&body=Numbers+attached.%0ABye"},
      {email("a@b.c?cc=x@evil&body=hi", "Hi", "", "/home/u/\"Q3\" report\n.pdf"),
       "To: a@b.c?cc=x@evil&body=hi\nSubject: Hi\nAttachment: Some(\"/home/u/\\\"Q3\\\" "
       "report\\n.pdf\")\n\n\n",
       "mailto:a@b.c%3Fcc%3Dx@evil%26body%3Dhi?subject=Hi&body="},
      {email("#", "s", "b"), "To: #\nSubject: s\nAttachment: None\n\nb\n",
       "mailto:%23?subject=s&body=b"},
      {email("%", "s", "b"), "To: %\nSubject: s\nAttachment: None\n\nb\n",
       "mailto:%25?subject=s&body=b"},
      {email("\n", "s", "b"), "To: \n\nSubject: s\nAttachment: None\n\nb\n",
       "mailto:%0A?subject=s&body=b"},
      {email("Ann <ann+work@example.org>, bo@x.y", "s", "b"),
       "To: Ann <ann+work@example.org>, bo@x.y\nSubject: s\nAttachment: None\n\nb\n",
       "mailto:Ann%20%3Cann+work@example.org%3E,%20bo@x.y?subject=s&body=b"},
  };
  // Setup goes in before the cases, whose replies are then read by position.
  Json requests = Json::array({setup()});
  for (const Case& c : cases) requests.push_back(c.request);
  const Json results = desktop_.probe(requests);
  // Fatal on purpose, because the loop below indexes the replies by case number.
  ASSERT_EQ(results.size(), cases.size() + 1);

  std::vector<Launch> expected;
  std::set<std::string> drafts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Json& outcome = results[i + 1]["outcome"];
    // A reply without an outcome object ends the test here and prints the whole reply, since the
    // lines below look inside the outcome.
    ASSERT_TRUE(outcome.is_object()) << results[i + 1].dump();
    const std::string draft = outcome["artifacts"][0];
    drafts.insert(draft);
    EXPECT_EQ(fs::path(draft).parent_path(), desktop_.output_dir());
    EXPECT_TRUE(fs::path(draft).filename().string().starts_with("email_draft_")) << draft;
    // An unreadable file turns into "(missing)", which equals none of the expected drafts, so it
    // shows up as a plain mismatch.
    EXPECT_EQ(base::read_text_file(draft).value_or("(missing)"), c.draft);
    const std::string to = c.request["to"];
    EXPECT_EQ(outcome["action"], "email_draft");
    EXPECT_EQ(outcome["summary"],
              fmt::format("Saved email draft to '{}' and opened compose window for '{}'. Review "
                          "and send manually or configure trusted SMTP.",
                          draft, to));
    EXPECT_EQ(outcome["artifacts"].size(), 1U);
    EXPECT_EQ(outcome["data"],
              Json({{"draft_file", draft}, {"subject", c.request["subject"]}, {"to", to}}));
    // The limitation repeats the path raw, with its quotes and line break, whereas the draft's
    // attachment line shows it escaped.
    if (c.request["attachment"].is_string()) {
      EXPECT_EQ(outcome["limitation"], "Attach file manually if mailto ignored attachment: " +
                                           c.request["attachment"].get<std::string>());
    } else {
      EXPECT_TRUE(outcome["limitation"].is_null());
    }
    EXPECT_EQ(outcome["success"], true);
    EXPECT_EQ(outcome["verified"], true);
    // The whole address is expected as a single argument, even where it names two recipients or
    // holds encoded spaces and line breaks.
    expected.push_back({"thunderbird", {c.address}});
  }
  // The drafts are written in quick succession and may share a timestamp. The set is as large as
  // the list of cases only if no two outcomes name the same file.
  EXPECT_EQ(drafts.size(), cases.size());
  // The mail programs are separate processes and may record their launches in another order than
  // the cases, so the expected list is put into sorted order before it is compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop_.launches(cases.size()), expected);
}

// Only an https handler exists here. The two actions differ in what that means: the mail draft is
// still a success because its file is written, just not verified, while WhatsApp has nothing to
// open and reports neither success nor verification.
TEST(MessagingWithoutHandlersTest, DraftKeptUnverifiedAndWhatsAppNotInstalled) {
  FakeDesktop desktop;
  desktop.add_entry("chromium.desktop", "Name=Chromium\nMimeType=x-scheme-handler/https;");
  const Json results =
      desktop.probe({{{"op", "setup"}, {"output_dir", desktop.output_dir().string()}},
                     email("ann@example.org", "Hello", "Body"),
                     whatsapp("+1 (555) 010-2000", "Hi", true)});
  ASSERT_EQ(results.size(), 3U);

  const Json& drafted = results[1]["outcome"];
  ASSERT_TRUE(drafted.is_object()) << results[1].dump();
  EXPECT_EQ(drafted["success"], true);
  EXPECT_EQ(drafted["verified"], false);
  EXPECT_EQ(base::read_text_file(drafted["artifacts"][0].get<std::string>()).value_or(""),
            "To: ann@example.org\nSubject: Hello\nAttachment: None\n\nBody\n");

  // Compares the complete outcome, so an added or missing key fails too. The data has no
  // auto_pressed_enter, in contrast to a staged outcome, although a send was asked for.
  EXPECT_EQ(results[2]["outcome"],
            Json({{"action", "whatsapp_prepare"},
                  {"summary",
                   "WhatsApp is not installed (no handler for whatsapp: links). Staged draft "
                   "locally instead."},
                  {"artifacts", Json::array()},
                  {"limitation", "Install WhatsApp Desktop or link WhatsApp Web in Chrome."},
                  {"data", {{"message", "Hi"}, {"recipient", "+1 (555) 010-2000"}}},
                  {"success", false},
                  {"verified", false}}));
  // Nothing may start at all; the registered browser is not used as a substitute for either link.
  EXPECT_TRUE(desktop.launches(0).empty());
}

// Without the helper there is no keystroke access, so nothing is sent.
TEST_F(MessagingDesktopTest, WhatsAppAddressesByRecipient) {
  struct Case {
    std::string recipient;
    std::string message;
    std::string address;
    // A view is enough, as it points at the constants above, which live as long as the program.
    std::string_view limitation;
  };
  const std::vector<Case> cases{
      {"+1 (555) 010-2000", "Hi & bye", "whatsapp://send?phone=15550102000&text=Hi+%26+bye",
       kUntrusted},
      {"Anna", "Hello there", "whatsapp://send?text=Hello+there", kNoNumber},
      // Digits of other scripts are dropped; nine ASCII digits remain.
      {"+49 \u0661\u0662 4567890", "\u00fc", "whatsapp://send?phone=494567890&text=%C3%BC",
       kUntrusted},
      {"12-34-56", "x", "whatsapp://send?text=x", kNoNumber},
  };
  Json requests = Json::array({setup()});
  // Each case asks for a send, so the limitation has to explain why it was not carried out.
  for (const Case& c : cases) requests.push_back(whatsapp(c.recipient, c.message, true));
  const Json results = desktop_.probe(requests);
  ASSERT_EQ(results.size(), cases.size() + 1);

  std::vector<Launch> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A staged draft counts as success and verified although no message went out. What tells it
    // apart from a send is the action, the limitation and auto_pressed_enter being false.
    EXPECT_EQ(results[i + 1]["outcome"],
              Json({{"action", "whatsapp_prepare"},
                    {"summary", "Staged WhatsApp draft for '" + c.recipient +
                                    "' inside WhatsApp Desktop via official whatsapp:// protocol."},
                    {"artifacts", Json::array()},
                    {"limitation", c.limitation},
                    {"data",
                     {{"auto_pressed_enter", false},
                      {"message", c.message},
                      {"recipient", c.recipient},
                      {"url_scheme", "whatsapp://send"}}},
                    {"success", true},
                    {"verified", true}}));
    expected.push_back({"whatsapp", {c.address}});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop_.launches(cases.size()), expected);
}

// GIO never lists an entry whose program is missing, so a handler that fails to start is
// injected at the desktop layer: every whatsapp: launch fails, other launches are real.
TEST_F(MessagingDesktopTest, FailedLaunchFallsBackToTheClipboardAndTheApp) {
  // The dash, the accent, the quotes and the line break check that the clipboard gets the message
  // unchanged, without the escaping a link would need.
  const std::string message = "Draft \u2014 caf\u00e9 & \"more\"\nline two";
  // The same batch runs twice below, once with a display and once without, so the two outcomes can
  // differ only through the clipboard.
  const Json fallback_requests =
      Json::array({setup(std::nullopt, "whatsapp:"), whatsapp("Anna", message, true)});
  // Expected in both runs: it concerns the missing phone number, not whether the copy worked.
  const std::string limitation =
      "WhatsApp Desktop requires searching contact name directly when no phone number is "
      "provided.";
  {
    // The X server lives only as long as this block, so the second run cannot reach it or its
    // clipboard.
    tavrix::testing::Xvfb x;
    const Json results = desktop_.probe(fallback_requests, {{"DISPLAY", x.display()}});
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(
        results[1]["outcome"],
        Json({{"action", "whatsapp_prepare"},
              {"summary",
               "Opened WhatsApp Desktop and copied draft message for 'Anna' to clipboard (ready "
               "to paste)."},
              {"artifacts", Json::array()},
              {"limitation", limitation},
              {"data", {{"clipboard_staged", true}, {"recipient", "Anna"}}},
              {"success", true},
              {"verified", true}}));
    std::string read;
    // X keeps no copy of a selection; a client has to go on serving it. The probe call has already
    // returned here, so this also checks that the text outlives that call.
    EXPECT_TRUE(x_clipboard_comes_to_hold(x.display(), message, read)) << read;
    // The empty argument list is the point: the launch with an address failed, and the app was
    // then started without one.
    EXPECT_EQ(desktop_.launches(1), (std::vector<Launch>{{"whatsapp", {}}}));
  }
  // No display: the copy fails, and the outcome says so; WhatsApp is still started.
  const Json results = desktop_.probe(fallback_requests, {{"DISPLAY", ""}});
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[1]["outcome"],
            Json({{"action", "whatsapp_prepare"},
                  {"summary",
                   "Opened WhatsApp Desktop for 'Anna', but the draft message could not be "
                   "copied to the clipboard."},
                  {"artifacts", Json::array()},
                  {"limitation", limitation},
                  {"data", {{"clipboard_staged", false}, {"recipient", "Anna"}}},
                  {"success", false},
                  {"verified", false}}));
  // The count covers both runs, one bare start each. The failed launches with an address do not
  // appear.
  EXPECT_EQ(desktop_.launches(2), (std::vector<Launch>{{"whatsapp", {}}, {"whatsapp", {}}}));
}

// A window on a private display (by default the stand-in WhatsApp window, class "WhatsApp"),
// recording the keys pressed in it.
class KeyWindow {
 public:
  // Starts the window program and returns only once its window exists, so a test can let a send
  // search for it right away. Failures are thrown, as a constructor has no result to return;
  // GoogleTest reports them as a test failure.
  explicit KeyWindow(const std::string& display, const std::string& window_class = "WhatsApp",
                     const std::string& instance = "whatsapp")
      : display_(display) {
    auto started = base::ChildProcess::spawn({.program = TAVRIX_KEY_WINDOW,
                                              .args = {record_.string(), window_class, instance},
                                              .env = {{"DISPLAY", display}}});
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    wait_until_ready();
  }

  // Presses Escape in this window from outside, as a marker after which no earlier key can
  // still arrive, and returns every key recorded so far, markers included.
  std::vector<std::string> keys_with_marker() {
    // Focus and key press are chained in one xdotool run, and --sync waits until the window has
    // the focus before the key follows.
    base::ProcessSpec spec{.program = "/usr/bin/xdotool",
                           .args = {"windowfocus", "--sync", id_, "key", "--window", id_, "Escape"},
                           .env = {{"DISPLAY", display_}},
                           .timeout = std::chrono::seconds(10)};
    auto ran = base::SystemProcessRunner().run(spec);
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this one
    // returns the keys. After a failed press the loop below runs until its deadline.
    EXPECT_TRUE(ran && ran->success());
    // Escapes from earlier calls stay in the record, so the second call has to wait for the second
    // one, and so on.
    ++markers_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> keys = recorded_keys();
    // Gives up after 20 seconds and returns what is there, so the caller's comparison fails with
    // the recorded keys in view instead of hanging.
    while (std::count(keys.begin(), keys.end(), "Escape") < markers_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      keys = recorded_keys();
    }
    return keys;
  }

 private:
  // The recorded lines after "ready ...".
  std::vector<std::string> recorded_keys() const {
    std::vector<std::string> lines;
    const std::string text = base::read_text_file(record_).value_or("");
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find('\n', pos);
      // A last line without its line break may still be in the middle of being written, so it is
      // left for the next poll: "ready 42\nReturn\nEsc" gives just "Return".
      if (end == std::string::npos) break;
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    if (!lines.empty() && lines.front().starts_with("ready ")) lines.erase(lines.begin());
    return lines;
  }
  void wait_until_ready() {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string text = base::read_text_file(record_).value_or("");
      // Both ends are checked, because a file read halfway through the write could otherwise yield
      // a shortened window id.
      if (text.starts_with("ready ") && text.ends_with("\n")) {
        // "ready " is six characters long. In "ready 4194305\n" the line break is at index 13, so
        // 13 - 6 = 7 characters are taken: "4194305".
        id_ = text.substr(6, text.find('\n') - 6);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no window");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string display_;
  tavrix::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it. Both are set before the constructor's body
  // passes the path to the window program.
  fs::path record_ = dir_ / "keys";
  std::string id_;
  // Optional because the process is started in the constructor's body, after the other members.
  // Declared after dir_, it is also destroyed before the folder holding the record.
  std::optional<base::ChildProcess> child_;
  // Number of Escape presses asked for so far, which is the number of "Escape" lines to wait for.
  long markers_ = 0;
};

// Three requests go to one window on one display, and the window's own record decides, not just
// the reported outcome. Only the last request both asks for a send and has enough digits.
TEST_F(MessagingDesktopTest, AutomatedSendPressesReturnOnlyWhenAllowed) {
  tavrix::testing::Xvfb x;
  KeyWindow window(x.display());
  const std::string number = "+1 (555) 010-2000";
  // Expected outcome of a staged draft. The limitation is present in both cases, as null where
  // nothing stood in the way, because the comparison covers the keys as well.
  auto staged = [](const std::string& recipient, const std::string& message,
                   std::optional<std::string_view> limitation) {
    Json outcome{{"action", "whatsapp_prepare"},
                 {"summary", "Staged WhatsApp draft for '" + recipient +
                                 "' inside WhatsApp Desktop via official whatsapp:// protocol."},
                 {"artifacts", Json::array()},
                 {"data",
                  {{"auto_pressed_enter", false},
                   {"message", message},
                   {"recipient", recipient},
                   {"url_scheme", "whatsapp://send"}}},
                 {"success", true},
                 {"verified", true}};
    outcome["limitation"] = limitation ? Json(*limitation) : Json(nullptr);
    return outcome;
  };

  // On the display, with the helper: six digits and a send not asked for press nothing; the
  // send presses Return once.
  const Json results =
      desktop_.probe({setup(TAVRIX_MAC_HELPER), whatsapp("123-456", "six", true),
                      whatsapp(number, "not asked", false), whatsapp(number, "Send me", true)},
                     {{"DISPLAY", x.display()}});
  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results[1]["outcome"], staged("123-456", "six", kNoNumber));
  EXPECT_EQ(results[2]["outcome"], staged(number, "not asked", std::nullopt));
  // A confirmed send has its own action and data: "dispatched" takes the place of the message, the
  // scheme and auto_pressed_enter.
  EXPECT_EQ(
      results[3]["outcome"],
      Json({{"action", "whatsapp_send"},
            {"summary", "Opened WhatsApp to '" + number + "' and confirmed message dispatch."},
            {"artifacts", Json::array()},
            {"limitation", nullptr},
            {"data", {{"dispatched", true}, {"recipient", number}}},
            {"success", true},
            {"verified", true}}));
  // Read after the whole batch, so a Return pressed for either of the first two requests would
  // show up as an extra entry before the marker.
  EXPECT_EQ(window.keys_with_marker(), (std::vector<std::string>{"Return", "Escape"}));

  // Without a display the helper reports no keystroke access: nothing is pressed, and the
  // six-digit limitation still comes first.
  const Json blind = desktop_.probe(
      {setup(TAVRIX_MAC_HELPER), whatsapp(number, "blind", true), whatsapp("123456", "x", true)},
      {{"DISPLAY", ""}});
  ASSERT_EQ(blind.size(), 3U);
  EXPECT_EQ(blind[1]["outcome"], staged(number, "blind", kUntrusted));
  EXPECT_EQ(blind[2]["outcome"], staged("123456", "x", kNoNumber));
  // The record still holds the first Return and marker; the run without a display may add nothing
  // but the second marker.
  EXPECT_EQ(window.keys_with_marker(), (std::vector<std::string>{"Return", "Escape", "Escape"}));
  // Three links from the first batch and two from the second. Refusing the key press does not hold
  // back the link itself, which is opened each time.
  EXPECT_EQ(desktop_.launches(5).size(), 5U);
}

// Beside decoy windows whose class only resembles WhatsApp's, Return goes into the window of
// class exactly "WhatsApp" or nowhere: without such a window the outcome is the staged draft,
// never a confirmed send.
TEST_F(MessagingDesktopTest, ReturnGoesOnlyIntoTheWindowOfWhatsAppsExactClass) {
  tavrix::testing::Xvfb x;
  const std::string number = "+1 (555) 010-2000";
  // One window to create: its class, its instance name, and whether Return is expected in it. The
  // two names are separate parts of WM_CLASS, and only the class may decide.
  struct Window {
    std::string window_class;
    std::string instance;
    bool gets_return;
  };
  struct Case {
    std::string name;
    std::vector<Window> windows;  // created in this order
  };
  // The first three cases have no real window, so any Return would be a wrong one. They cover a
  // class that merely contains the name, one that differs in case, and a match in the instance
  // name alone. The last two put the real window after and before the decoy, so that simply taking
  // the first or the last window found would fail one of them.
  const std::vector<Case> cases{
      {"a decoy whose class holds whatsapp", {{"Unrelated-whatsapp-notes", "notes", false}}},
      {"a decoy of the same class in lower case", {{"whatsapp", "whatsapp", false}}},
      {"a decoy whose instance name is WhatsApp", {{"Notes", "WhatsApp", false}}},
      {"a decoy before the WhatsApp window",
       {{"WhatsApp-notes", "whatsapp", false}, {"WhatsApp", "whatsapp", true}}},
      {"the WhatsApp window before a decoy",
       {{"WhatsApp", "whatsapp", true}, {"Unrelated-whatsapp-notes", "whatsapp", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the loop body, so the windows of one case are given up before the next case creates
    // its own on the same display.
    std::vector<std::unique_ptr<KeyWindow>> windows;
    bool any_gets_return = false;
    for (const Window& w : c.windows) {
      windows.push_back(std::make_unique<KeyWindow>(x.display(), w.window_class, w.instance));
      any_gets_return = any_gets_return || w.gets_return;
    }
    // Number, helper and display are the same in each case, which leaves the windows as the one
    // thing that can change the outcome.
    const Json results = desktop_.probe(
        {setup(TAVRIX_MAC_HELPER), whatsapp(number, "Send me", true)}, {{"DISPLAY", x.display()}});
    ASSERT_EQ(results.size(), 2U);
    const Json& outcome = results[1]["outcome"];
    if (any_gets_return) {
      EXPECT_EQ(outcome["action"], "whatsapp_send");
      EXPECT_EQ(outcome["summary"],
                "Opened WhatsApp to '" + number + "' and confirmed message dispatch.");
    } else {
      EXPECT_EQ(outcome["action"], "whatsapp_prepare");
      EXPECT_EQ(outcome["summary"], "Staged WhatsApp draft for '" + number +
                                        "' inside WhatsApp Desktop via official whatsapp:// "
                                        "protocol.");
      // Number and keystroke access are both in order, so there is no limitation to name. That no
      // key was pressed is told by auto_pressed_enter alone.
      EXPECT_TRUE(outcome["limitation"].is_null());
      EXPECT_EQ(outcome["data"]["auto_pressed_enter"], false);
    }
    // Decoys get the marker too. An Escape in their record shows that they do record keys, so the
    // missing Return means none was sent there.
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const std::vector<std::string> expected = c.windows[i].gets_return
                                                    ? std::vector<std::string>{"Return", "Escape"}
                                                    : std::vector<std::string>{"Escape"};
      EXPECT_EQ(windows[i]->keys_with_marker(), expected) << c.windows[i].window_class;
    }
  }
}

}  // namespace
}  // namespace tavrix::hands
