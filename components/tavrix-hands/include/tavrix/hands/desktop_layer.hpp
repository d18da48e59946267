#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::hands {

// One installed application: a desktop entry as the desktop layer reports it.
struct DesktopEntry {
  std::string id;                       // the desktop id, e.g. "org.gnome.Calculator.desktop"
  std::string name;                     // its Name, as the desktop shows it
  std::vector<std::string> categories;  // its Categories, e.g. "TerminalEmulator"
  std::vector<std::string> mime_types;  // the types it declares, e.g. "x-scheme-handler/https"

  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// The one seam through which device actions see and start desktop applications. Nothing from
// outside input is ever run as a program: only installed entries are started, and addresses
// reach them as single URI arguments. Implementations are safe to call from any thread.
class DesktopLayer {
 public:
  virtual ~DesktopLayer() = default;

  // The installed applications the desktop would show (entries hidden from menus are left out),
  // in no particular order.
  [[nodiscard]] virtual std::vector<DesktopEntry> visible_entries() const = 0;
  // The user's default application for a content type ("x-scheme-handler/https",
  // "inode/directory", "text/plain"), or nullopt when none is set or known.
  [[nodiscard]] virtual std::optional<DesktopEntry> default_handler(
      std::string_view content_type) const = 0;
  // Starts the entry's program, with `uris` as its URI arguments (none, or each as one
  // argument), and returns without waiting for it. Fails with the desktop's own message.
  [[nodiscard]] virtual std::expected<void, std::string> launch(
      const DesktopEntry& entry, const std::vector<std::string>& uris) const = 0;
};

// The desktop layer of this machine: desktop entries in the XDG data folders and the
// associations of mimeapps.list, through GIO. Launches use no launch context. GLib reads the
// XDG settings once per process.
std::shared_ptr<const DesktopLayer> gio_desktop_layer();

}  // namespace tavrix::hands
