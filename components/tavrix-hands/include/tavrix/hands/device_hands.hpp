#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/process.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/hands/desktop_layer.hpp"
#include "tavrix/hands/hands_error.hpp"
#include "tavrix/hands/hands_outcome.hpp"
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
};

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

  // What the system allows now: the platform, whether the helper reports keystroke access
  // (its check-accessibility command, run when it is present), the installed applications and
  // the limitation. Never fails: a missing or failing helper only gives false values.
  [[nodiscard]] OsCapabilities inspect_os_capabilities() const;

  // Runs the helper's request-accessibility command and answers whether its output is "true"
  // (its exit status is not consulted); false without a helper present. Fails with Io, whose
  // detail() is the system's text, when the helper cannot be started.
  [[nodiscard]] HandsResult<bool> request_accessibility() const;

 private:
  [[nodiscard]] bool helper_present() const;

  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> mac_helper_path_;
  DeviceHandsOptions options_;
};

}  // namespace tavrix::hands
