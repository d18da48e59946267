#pragma once

#include <optional>
#include <string_view>

#include "tavrix/hands/desktop_layer.hpp"

namespace tavrix::hands {

// Finds the installed application a name stands for. Among the visible entries, the one whose
// Name, desktop id without ".desktop", or that id's last dot-separated part equals the name,
// all compared after full lower-casing, wins (the smallest id when several do). Failing that,
// the well-known names stand for a role: Safari the default https handler, Mail the mailto
// handler, Finder the inode/directory handler, Notes the text/plain handler, Terminal and
// Calculator the visible entry with the smallest id in category TerminalEmulator or
// Calculator. A name holding "/" matches nothing. Any thread.
std::optional<DesktopEntry> resolve_application(const DesktopLayer& desktop, std::string_view name);

// Whether the entry declares that it opens addresses of this scheme (x-scheme-handler/<scheme>).
bool handles_scheme(const DesktopEntry& entry, std::string_view scheme);

}  // namespace tavrix::hands
