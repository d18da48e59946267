// E-mail drafts, mail reading and the WhatsApp decisions against an in-memory desktop and a
// scripted process runner, with a fixed clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_desktop_layer.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/recording_process_runner.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;
using base::Json;

// 2024-05-01 10:00:00.123 UTC.
const base::Timestamp kNow{std::chrono::milliseconds(1714557600123)};

// The replacement text makes an unreadable file fail the comparison with a clear message instead
// of looking like an empty one.
std::string read_all(const fs::path& path) {
  return base::read_text_file(path).value_or("(unreadable)");
}

// Each test scripts the desktop layer and the process runner, calls a DeviceHands made by hands(),
// and then reads back what was launched or run. Both fakes are held by shared pointers, so a test
// can change their state after the DeviceHands has been built.
class MessagingTest : public ::testing::Test {
 protected:
  // The display variables are removed so that results do not depend on the session the tests run
  // in. The output folder has to be made here, because drafting a mail does not create it.
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(out());
    // WhatsApp is both an installed entry and the default for its links. Mail is only a default,
    // which is enough for the draft tests.
    layer_->entries = {{"whatsapp.desktop", "WhatsApp", {}, {"x-scheme-handler/whatsapp"}}};
    layer_->defaults["x-scheme-handler/mailto"] = {"mail.desktop", "Mail", {}, {}};
    layer_->defaults["x-scheme-handler/whatsapp"] = layer_->entries[0];
  }

  [[nodiscard]] fs::path out() const { return dir_ / "out"; }
  // A helper program that exists (the scripted runner answers for it).
  [[nodiscard]] fs::path helper() const {
    std::ofstream(dir_ / "helper") << "";
    return dir_ / "helper";
  }
  // Builds a new object per call around the current fakes. The fixed clock makes draft names
  // predictable, and the zero delay keeps sends from waiting. A test that replaces runner_ must do
  // so before calling this, since the object takes the pointer at that moment.
  [[nodiscard]] DeviceHands hands(std::optional<fs::path> helper = std::nullopt) const {
    return {out(),
            std::move(helper),
            {.desktop = layer_,
             .runner = runner_,
             .clock = [] { return kNow; },
             .whatsapp_send_delay = std::chrono::milliseconds(0)}};
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeDesktopLayer> layer_ = std::make_shared<FakeDesktopLayer>();
  std::shared_ptr<testing::RecordingProcessRunner> runner_ =
      std::make_shared<testing::RecordingProcessRunner>();
};

// The path appears twice in an outcome: escaped inside Some("...") in the draft, so that it stays
// on one line, and raw in the limitation.
TEST_F(MessagingTest, AttachmentLineEscapesWhatCannotStandInQuotes) {
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases{
      {"/home/u/report.pdf", R"(Some("/home/u/report.pdf"))"},
      {R"(C:\dir\"x".pdf)", R"(Some("C:\\dir\\\"x\".pdf"))"},
      {std::string("a\n\r\t\0b", 6), R"(Some("a\n\r\t\0b"))"},
      {"\x1b[31m\x7f\xc2\x85", R"(Some("\u{1b}[31m\u{7f}\u{85}"))"},
      {"caf\u00e9 \u65e5\u672c 'q' \xef\xbf\xbd",
       "Some(\"caf\u00e9 \u65e5\u672c 'q' \xef\xbf\xbd\")"},
      {"bad\xff\xc3", R"(Some("bad\xFF\xC3"))"},
      {"", R"(Some(""))"},
  };
  for (const Case& c : cases) {
    auto drafted = hands().email_draft("a@b.c", "S", "B", c.path);
    ASSERT_TRUE(drafted) << drafted.error().message();
    // The clock stands still, so the cases compete for the same draft name; the file is therefore
    // found through the outcome and not by a computed name.
    EXPECT_EQ(read_all(drafted->artifacts[0]),
              "To: a@b.c\nSubject: S\nAttachment: " + c.line + "\n\nB\n");
    EXPECT_EQ(drafted->limitation, "Attach file manually if mailto ignored attachment: " + c.path);
  }
}

// A second draft in the same second gets a name of its own; a file or link already at a name
// is never replaced or written through.
TEST_F(MessagingTest, DraftsNeverReplaceAFile) {
  // The target lies outside the output folder and has known content, so a write through the link
  // would be noticed.
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "keep";
  // The link takes exactly the name the first draft would get: the fixed time 10:00:00.123 gives
  // 20240501_100000, with the milliseconds dropped.
  fs::create_symlink(outside, out() / "email_draft_20240501_100000.txt");

  std::vector<std::string> drafts;
  for (const char* body : {"one", "two", "three"}) {
    auto drafted = hands().email_draft("a@b.c", "S", body);
    ASSERT_TRUE(drafted) << drafted.error().message();
    drafts.push_back(fs::path(drafted->artifacts[0]).filename());
    EXPECT_EQ(read_all(drafted->artifacts[0]),
              std::string("To: a@b.c\nSubject: S\nAttachment: None\n\n") + body + "\n");
  }
  // The plain name is taken by the link and numbering starts at 2, so three drafts in the same
  // second end in _2, _3 and _4.
  EXPECT_EQ(drafts, (std::vector<std::string>{"email_draft_20240501_100000_2.txt",
                                              "email_draft_20240501_100000_3.txt",
                                              "email_draft_20240501_100000_4.txt"}));
  // Two separate checks: the target was not written through the link, and the link itself was not
  // swapped for a regular file.
  EXPECT_EQ(read_all(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(out() / "email_draft_20240501_100000.txt"));
}

// Success follows the written file and verified follows the launch. The three parts are a launch
// that works, one that fails after the file is written, and a file that cannot be written at all.
TEST_F(MessagingTest, DraftOutcomeFollowsTheLaunch) {
  auto drafted = hands().email_draft("a@b.c", "S", "B");
  ASSERT_TRUE(drafted);
  EXPECT_TRUE(drafted->verified);
  EXPECT_EQ(layer_->started(), (std::vector<FakeDesktopLayer::Started>{
                                   {"mail.desktop", {"mailto:a@b.c?subject=S&body=B"}}}));

  // A handler that does not start: the draft stays, unverified, with the same texts.
  layer_->launch_error = "Failed to execute child process";
  auto unverified = hands().email_draft("a@b.c", "S", "B");
  ASSERT_TRUE(unverified);
  EXPECT_TRUE(unverified->success);
  EXPECT_FALSE(unverified->verified);
  // The file is complete in spite of the failed launch, so the user can still send it by hand.
  EXPECT_EQ(read_all(unverified->artifacts[0]), "To: a@b.c\nSubject: S\nAttachment: None\n\nB\n");

  // The output folder is not made here: without it the draft fails and nothing opens.
  const DeviceHands without_folder = hands();
  // Removed after the object is built, so the failure must come from writing the draft and not
  // from construction.
  fs::remove_all(out());
  // Launching would work again from here on. If the failed draft still opened the mail program,
  // the count checked below would be 2.
  layer_->launch_error.reset();
  auto failed = without_folder.email_draft("a@b.c", "S", "B");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HandsErrorKind::Io);
  // The one entry is from the first draft; the launch that failed was not recorded as started.
  EXPECT_EQ(layer_->started().size(), 1U);
  EXPECT_TRUE(runner_->calls().empty());
}

// The refusal is an ordinary outcome with success false, not an error, and it is the same for a
// count of 0, 5 or 200. A helper is supplied to show that it is not run either.
TEST_F(MessagingTest, MailReadingIsNotAvailableAndRunsNothing) {
  for (const std::uint64_t count : {0ULL, 5ULL, 200ULL}) {
    auto read = hands(helper()).read_recent_emails(count);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->action, "read_recent_emails");
    EXPECT_EQ(read->summary,
              "Could not read the mail inbox directly (no mail automation on Linux).");
    EXPECT_TRUE(read->artifacts.empty());
    EXPECT_EQ(read->limitation, "Mail automation is not available on Linux: paste email text.");
    EXPECT_EQ(read->data, Json({{"osascript_error", "mail automation is not available on linux"}}));
    EXPECT_FALSE(read->success);
    EXPECT_FALSE(read->verified);
  }
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(layer_->started().empty());
}

// The WM_CLASS property as `xprop -notype -f WM_CLASS 8x WM_CLASS` prints it.
base::ProcessResult wm_class(std::string_view instance, std::string_view window_class) {
  // The property is two strings, instance first and class second, each ended by a zero byte.
  // Instance "a" and class "b" give the bytes 61 00 62 00, printed as "WM_CLASS = 0x61, 0x0, 0x62,
  // 0x0".
  std::string bytes(instance);
  bytes.push_back('\0');
  bytes += window_class;
  bytes.push_back('\0');
  std::string text = "WM_CLASS = ";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    // The cast keeps bytes above 0x7f from being printed as negative numbers where char is signed.
    text += fmt::format("{:#x}", static_cast<unsigned char>(bytes[i]));
  }
  return {.exit_code = 0, .stdout_text = text + "\n"};
}

using Args = std::vector<std::string>;
// The search is just a first selection. Even with the anchored pattern, each id it returns is
// checked with class_query before a key is pressed.
const Args kSearch{"search", "--onlyvisible", "--class", "^WhatsApp$"};
// Asks for the raw bytes in hexadecimal. Quotes and commas inside a class then cannot be mistaken
// for the separators of xprop's text form.
Args class_query(const std::string& id) {
  return {"-id", id, "-notype", "-f", "WM_CLASS", "8x", "WM_CLASS"};
}
// The id is given twice, once for the focus and once for the key. --clearmodifiers keeps a key the
// user is holding, such as Shift, from changing the Return.
Args key_press(const std::string& id) {
  return {"windowfocus", "--sync", id, "key", "--clearmodifiers", "--window", id, "Return"};
}

// Whether the send is asked for, the helper's trust, the phone number and the windows the X
// tools find decide between sending and staging, and which limitation the staged outcome carries.
// Return goes only to a window whose class is exactly "WhatsApp".
TEST_F(MessagingTest, SendDecisionTable) {
  // Eleven digits, enough for a phone link, against the six in the next constant, which are too
  // few.
  const std::string number = "+1 555 0102000";
  const std::string no_number = "Bo 123456";
  const base::ProcessResult pressed{.exit_code = 0};
  const base::ProcessResult one_window{.exit_code = 0, .stdout_text = "4194305\n"};
  const std::string untrusted =
      "Draft pre-filled in WhatsApp; X11 input (XTEST) access required for automated Return key "
      "dispatch.";
  const std::string pick =
      "No phone number supplied for direct deep-link; pick the contact in WhatsApp picker and "
      "review before pressing Enter.";
  // One expected call to an X tool together with the answer the runner gives to it. The answer may
  // be an error, as when the program does not exist.
  struct Step {
    std::string program;
    Args args;
    base::Result<base::ProcessResult> answer;
  };
  struct Case {
    std::string name;
    std::string recipient;
    WhatsAppDispatch dispatch;
    std::string helper_says;
    std::vector<Step> x_steps;  // the X tools' calls after the helper's, in order
    std::string action;
    std::optional<std::string> limitation;
  };
  const auto send = WhatsAppDispatch::SendWhenAllowed;
  const auto stage = WhatsAppDispatch::StageOnly;
  const std::string xdotool = "/usr/bin/xdotool";
  const std::string xprop = "/usr/bin/xprop";
  const auto found = [&](std::string ids) {
    return Step{xdotool, kSearch,
                base::ProcessResult{.exit_code = 0, .stdout_text = std::move(ids)}};
  };
  // The instance is "whatsapp" in each scripted window, so the class alone separates the real one
  // from the decoys.
  const auto classed = [&](const std::string& id, std::string_view cls) {
    return Step{xprop, class_query(id), wm_class("whatsapp", cls)};
  };
  // In "decoys passed over", 11 and 22 have other classes, xprop fails for 33, and the search goes
  // on to 44, which gets the Return. Where output holds no window id, neither the text line nor
  // "-5" may lead to an xprop call. A refused or timed-out key press must be reported as staged,
  // not sent. The last four cases have no X steps, as they are decided before any window is looked
  // for, and too few digits outranks missing trust.
  const std::vector<Case> cases{
      {"sent",
       number,
       send,
       "true",
       {Step{xdotool, kSearch, one_window}, classed("4194305", "WhatsApp"),
        Step{xdotool, key_press("4194305"), pressed}},
       "whatsapp_send",
       std::nullopt},
      {"decoys passed over",
       number,
       send,
       "true",
       {found("11\n22\n33\n44\n"), classed("11", "Unrelated-whatsapp-notes"),
        classed("22", "whatsapp"),
        Step{xprop, class_query("33"), base::ProcessResult{.exit_code = 1}},
        classed("44", "WhatsApp"), Step{xdotool, key_press("44"), pressed}},
       "whatsapp_send",
       std::nullopt},
      {"only decoys",
       number,
       send,
       "true",
       {found("11\n22\n"), classed("11", "Unrelated-whatsapp-notes"),
        classed("22", "WhatsApp-notes")},
       "whatsapp_prepare",
       std::nullopt},
      {"a class quoting WhatsApp inside",
       number,
       send,
       "true",
       {found("11\n"), classed("11", "x\", \"WhatsApp")},
       "whatsapp_prepare",
       std::nullopt},
      {"no window",
       number,
       send,
       "true",
       {Step{xdotool, kSearch, base::ProcessResult{.exit_code = 1}}},
       "whatsapp_prepare",
       std::nullopt},
      {"search output that is no window id",
       number,
       send,
       "true",
       {found("Defaulting to search window name, class, and classname\n-5\n")},
       "whatsapp_prepare",
       std::nullopt},
      {"key refused",
       number,
       send,
       "true",
       {Step{xdotool, kSearch, one_window}, classed("4194305", "WhatsApp"),
        Step{xdotool, key_press("4194305"), base::ProcessResult{.exit_code = 1}}},
       "whatsapp_prepare",
       std::nullopt},
      {"key timed out",
       number,
       send,
       "true",
       {Step{xdotool, kSearch, one_window}, classed("4194305", "WhatsApp"),
        Step{xdotool, key_press("4194305"), base::ProcessResult{.timed_out = true}}},
       "whatsapp_prepare",
       std::nullopt},
      {"no xdotool",
       number,
       send,
       "true",
       {Step{xdotool, kSearch,
             std::unexpected(base::Error(base::ErrorKind::NotFound, "program not found"))}},
       "whatsapp_prepare",
       std::nullopt},
      {"too few digits", no_number, send, "true", {}, "whatsapp_prepare", pick},
      {"not asked", number, stage, "true", {}, "whatsapp_prepare", std::nullopt},
      {"untrusted", number, send, "false", {}, "whatsapp_prepare", untrusted},
      {"untrusted, too few digits", no_number, send, "false", {}, "whatsapp_prepare", pick},
  };
  // Shell characters and an option-like word make any passing of the message to a process visible.
  // The calls are compared argument by argument and must have no standard input.
  const std::string message = "secret plan; $(id) --help";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner per case, so calls() holds nothing from earlier cases. Its answers are queued
    // in call order: the helper's first, then those of the X tools.
    runner_ = std::make_shared<testing::RecordingProcessRunner>();
    runner_->push_result(base::ProcessResult{.exit_code = 0, .stdout_text = c.helper_says});
    for (const Step& step : c.x_steps) runner_->push_result(step.answer);
    auto outcome = hands(helper()).whatsapp_prepare(c.recipient, message, c.dispatch);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->action, c.action);
    EXPECT_EQ(outcome->limitation, c.limitation);
    // Holds for each row, including those where the key press failed: the draft was opened in
    // WhatsApp, and only the action tells whether it was sent.
    EXPECT_TRUE(outcome->success && outcome->verified);
    if (c.action == "whatsapp_send") {
      EXPECT_EQ(outcome->data, Json({{"dispatched", true}, {"recipient", c.recipient}}));
    } else {
      EXPECT_EQ(outcome->data["auto_pressed_enter"], false);
    }

    const std::vector<base::ProcessSpec> calls = runner_->calls();
    // One helper call plus the listed steps, and nothing more. The helper is asked even where the
    // send was not requested or the digits are too few.
    ASSERT_EQ(calls.size(), c.x_steps.size() + 1);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"check-accessibility"});
    for (std::size_t i = 0; i < c.x_steps.size(); ++i) {
      EXPECT_EQ(calls[i + 1].program, c.x_steps[i].program) << i;
      EXPECT_EQ(calls[i + 1].args, c.x_steps[i].args) << i;
      // Each X tool call has a limit of five seconds, so a tool that hangs cannot block the send
      // for good.
      EXPECT_EQ(calls[i + 1].timeout, std::chrono::milliseconds(5000));
      EXPECT_FALSE(calls[i + 1].stdin_text);
    }
  }
}

// The WhatsApp entry stays installed and only the default for its links is removed, so it is the
// handler that decides. The check comes before everything else: neither helper nor clipboard tool
// runs, and no program starts.
TEST_F(MessagingTest, NoHandlerStartsAndCopiesNothing) {
  layer_->defaults.erase("x-scheme-handler/whatsapp");
  auto outcome =
      hands(helper()).whatsapp_prepare("+1 555 0102000", "Hi", WhatsAppDispatch::SendWhenAllowed);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->summary,
            "WhatsApp is not installed (no handler for whatsapp: links). Staged draft locally "
            "instead.");
  EXPECT_FALSE(outcome->success);
  EXPECT_FALSE(outcome->verified);
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(layer_->started().empty());
}

// A failed launch: the message goes to the clipboard on standard input (no helper runs), and
// the flag and the outcome tell whether the copy worked.
TEST_F(MessagingTest, FallbackReportsTheRealCopy) {
  layer_->launch_error = "Failed to execute child process";
  // The exit code of xclip is the one input that varies; the flag, success, verified and the
  // summary must all follow it.
  for (const int xclip_exit : {0, 1}) {
    runner_ = std::make_shared<testing::RecordingProcessRunner>();
    runner_->push_result(base::ProcessResult{.exit_code = xclip_exit});
    auto outcome =
        hands(helper()).whatsapp_prepare("Anna", "Hi there", WhatsAppDispatch::SendWhenAllowed);
    ASSERT_TRUE(outcome);
    const bool copied = xclip_exit == 0;
    EXPECT_EQ(outcome->data, Json({{"clipboard_staged", copied}, {"recipient", "Anna"}}));
    EXPECT_EQ(outcome->success, copied);
    EXPECT_EQ(outcome->verified, copied);
    EXPECT_EQ(outcome->summary,
              copied ? "Opened WhatsApp Desktop and copied draft message for 'Anna' to clipboard "
                       "(ready to paste)."
                     : "Opened WhatsApp Desktop for 'Anna', but the draft message could not be "
                       "copied to the clipboard.");
    const std::vector<base::ProcessSpec> calls = runner_->calls();
    // The single call is the copy. Although a send was asked for, the helper is not consulted,
    // because without an opened draft there is nothing to press Return on.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].program, "/usr/bin/xclip");
    EXPECT_EQ(calls[0].stdin_text, "Hi there");
  }
}

}  // namespace
}  // namespace tavrix::hands
