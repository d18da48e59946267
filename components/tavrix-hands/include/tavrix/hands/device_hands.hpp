#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/process.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/hands/desktop_layer.hpp"
#include "tavrix/hands/folder_ops.hpp"
#include "tavrix/hands/hands_error.hpp"
#include "tavrix/hands/hands_outcome.hpp"
#include "tavrix/hands/organize_report.hpp"
#include "tavrix/hands/os_capabilities.hpp"

namespace tavrix::hands {

// The permission scope and risk level that an action requires.
struct ActionPolicy {
  guard::PermissionScope scope;
  guard::RiskLevel risk;

  friend bool operator==(const ActionPolicy&, const ActionPolicy&) = default;
};

// How the actions reach the system. The defaults are the real desktop and process runner.
struct DeviceHandsOptions {
  // The web search site that queries go to, as "https://{host}/?q=...".
  std::string search_host = "duckduckgo.com";
  std::shared_ptr<const DesktopLayer> desktop = gio_desktop_layer();
  std::shared_ptr<base::ProcessRunner> runner = base::system_process_runner();
  // Folder organisation's changes on disk.
  std::shared_ptr<const FolderOps> folder_ops = system_folder_ops();
  // The time that names drafts, manifests and renamed files.
  std::function<base::Timestamp()> clock = base::utc_now;
  // The pause between opening a WhatsApp address and pressing Return to send it, so that the
  // application can show the message first.
  std::chrono::milliseconds whatsapp_send_delay{1200};
};

// Whether whatsapp_prepare may send the message it stages.
enum class WhatsAppDispatch {
  StageOnly,        // open the pre-filled message and leave it for the user
  SendWhenAllowed,  // also press Return, when keystrokes are possible and a number was given
};

// Whether organize_directory only plans the moves or also makes them.
enum class OrganizeMode { Preview, Apply };

// The device-action engine: launches applications, opens addresses, fills the clipboard, writes
// documents and reports what the system allows. Immutable once built and shared read-only; any
// thread may run actions at once. Every action blocks its caller until its files are written
// and any tool it runs has ended (there is no time-out); launched applications are not waited
// for. No action consults the guard or the operating mode: which steps run is decided before.
class DeviceHands {
 public:
  // Creates `output_dir` with every missing parent (a failure is ignored: the actions that write
  // there report it). `mac_helper_path` is where tavrix-mac-helper was found, if it was.
  DeviceHands(std::filesystem::path output_dir,
              std::optional<std::filesystem::path> mac_helper_path,
              DeviceHandsOptions options = {});

  [[nodiscard]] const std::filesystem::path& output_dir() const { return output_dir_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& mac_helper_path() const {
    return mac_helper_path_;
  }

  // The scope and risk an action of this name requires. The name is compared as a whole, byte
  // for byte and case-sensitively, without trimming; any name the table does not list (the
  // empty name included) requires system_admin at Critical risk. Pure; any thread; never fails.
  static ActionPolicy required_policy(std::string_view action);

  // Starts the installed application that the name (trimmed, then canonical_app_name) stands
  // for. Fails with InvalidPath for an empty name or one holding a NUL, and with OsAutomation
  // "Could not launch '{}': ..." when no installed application matches or the desktop refuses.
  [[nodiscard]] HandsResult<HandsOutcome> open_app(std::string_view name) const;

  // Opens an address, or a web search for any other text, in a browser. A target beginning
  // exactly with "http://" or "https://" is the address; anything else becomes the search
  // address "https://{search_host}/?q={form-encoded target}". The browser is
  // canonical_app_name(browser, default "Google Chrome"); when it is installed and declares the
  // address's scheme it gets the address, otherwise the scheme's default handler does (the
  // outcome still names the requested browser). Fails with InvalidPath for a target or browser
  // holding a NUL, and with OsAutomation when there is no handler or the launch fails.
  [[nodiscard]] HandsResult<HandsOutcome> open_browser_url(
      std::string_view target, std::optional<std::string_view> browser = std::nullopt) const;

  // Puts the text on the clipboard with /usr/bin/xclip (when DISPLAY is set, or neither display
  // variable is) or /usr/bin/wl-copy (when only WAYLAND_DISPLAY is), the text on its standard
  // input; waits for the tool itself, not for the copy it leaves serving the selection. Fails
  // with Io when the tool cannot be run and OsAutomation "xclip failed" / "wl-copy failed" when
  // it exits with another status than 0.
  [[nodiscard]] HandsResult<void> set_clipboard(std::string_view text) const;

  // Writes a Markdown document into `directory` (default output_dir), created with its parents.
  // The file name keeps letters, digits, "-", "." and "_" and has every other character turned
  // into "_" (empty: "tavrix_document.md"). Content that starts, after white space, with "#" is
  // written as is, else under the heading "# {title}". An existing file (or link) at the path is
  // replaced whole through a temporary file and a rename; nothing is written through a link.
  // Fails with Io when the folder or file cannot be written (the names "." and ".." included).
  [[nodiscard]] HandsResult<HandsOutcome> create_document(
      std::string_view file_name, std::string_view title, std::string_view content,
      const std::optional<std::filesystem::path>& directory = std::nullopt) const;

  // Saves an e-mail draft as "email_draft_{UTC %Y%m%d_%H%M%S}.txt" in output_dir (which is not
  // created here), or with "_2", "_3", ... before ".txt" when that name is taken: a draft never
  // replaces a file. The text is "To: {}\nSubject: {}\nAttachment: {}\n\n{}\n", the attachment
  // as None or Some("...") with backslash, quote and control characters escaped. Then opens
  // "mailto:{to}?subject={}&body={}" (recipient percent-encoded but for letters, digits and
  // "@.-_+,"; subject and body form-encoded) in the default mailto handler; `verified` says
  // whether it started. Never sends. Fails with Io only when the draft cannot be written.
  [[nodiscard]] HandsResult<HandsOutcome> email_draft(
      std::string_view to, std::string_view subject, std::string_view body,
      std::optional<std::string_view> attachment = std::nullopt) const;

  // Reading the mail inbox needs mail automation, which this platform lacks: always the failure
  // outcome (`success` and `verified` false) saying so; nothing is run.
  [[nodiscard]] HandsResult<HandsOutcome> read_recent_emails(std::uint64_t max_count) const;

  // Opens WhatsApp on a pre-filled message: "whatsapp://send?phone={digits}&text={}" when the
  // recipient holds 7 or more ASCII digits, else "whatsapp://send?text={}" (form-encoded text),
  // in the handler of whatsapp: links. Without such a handler nothing happens (`success` false).
  // When the launch fails, the message goes to the clipboard and the WhatsApp application is
  // started on its own. After a launch the capability report is taken; with SendWhenAllowed,
  // keystroke access and a phone number, Return is pressed through xdotool after
  // whatsapp_send_delay in the visible window whose WM_CLASS class is exactly "WhatsApp", and in
  // no other ("whatsapp_send" once it was delivered; without such a window, or when the key could
  // not be delivered, the staged outcome).
  // Recipient and message never reach a command line. Never fails.
  [[nodiscard]] HandsResult<HandsOutcome> whatsapp_prepare(std::string_view recipient,
                                                           std::string_view message,
                                                           WhatsAppDispatch dispatch) const;

  // Sorts the files lying directly in a folder (expand_user_path of `folder`; it must be
  // absolute with no ".." component) into category folders by extension. Hidden entries and
  // sub-folders are skipped. A file whose target is taken, on disk or by an earlier move of the
  // plan, gets "{stem}_{ms}.{ext}" ("_2", "_3", ... after the milliseconds when that is taken
  // too). Preview plans only. Apply first writes a new undo manifest
  // "organize_undo_{UTC stamp}[_N].json" into output_dir, synced, then makes each move inside
  // the folder's descriptors, never replacing a file and never following a link. Fails with
  // InvalidPath for a folder that is relative, holds "..", a NUL, does not exist or is not a
  // folder, or whose needed category folder is a link or not a folder (before anything is
  // written); with Io when the listing, the manifest or a move fails (a move's error ends with
  // " (undo manifest: {path})"; earlier moves stay made).
  [[nodiscard]] HandsResult<OrganizeReport> organize_directory(std::string_view folder,
                                                               OrganizeMode mode) const;

  // What the system allows now: the platform, whether the helper reports keystroke access
  // (its check-accessibility command, run when it is present), the installed applications and
  // the limitation. Never fails: a missing or failing helper only gives false values.
  [[nodiscard]] OsCapabilities inspect_os_capabilities() const;

  // Runs the helper's request-accessibility command and answers whether its output is "true"
  // (its exit status is not consulted); false without a helper present. Fails with Io, whose
  // detail() is the operating system's text ("Permission denied (os error 13)" for a helper
  // without its run bit), when the helper cannot be started.
  [[nodiscard]] HandsResult<bool> request_accessibility() const;

 private:
  [[nodiscard]] bool helper_present() const;

  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> mac_helper_path_;
  DeviceHandsOptions options_;
};

}  // namespace tavrix::hands
