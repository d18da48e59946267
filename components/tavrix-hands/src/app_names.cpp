#include "tavrix/hands/app_names.hpp"

#include <array>

#include "tavrix/base/unicode.hpp"

namespace tavrix::hands {
namespace {

struct NameRow {
  std::string_view lower;
  std::string_view canonical;
};

constexpr auto kKnownApps = std::to_array<NameRow>({
    {"mail", "Mail"},
    {"notes", "Notes"},
    {"chrome", "Google Chrome"},
    {"google chrome", "Google Chrome"},
    {"vscode", "Visual Studio Code"},
    {"visual studio code", "Visual Studio Code"},
    {"safari", "Safari"},
    {"finder", "Finder"},
    {"outlook", "Microsoft Outlook"},
    {"microsoft outlook", "Microsoft Outlook"},
    {"whatsapp", "WhatsApp"},
    {"telegram", "Telegram"},
    {"terminal", "Terminal"},
    {"calculator", "Calculator"},
});

}  // namespace

std::string canonical_app_name(std::string_view name) {
  std::string lower = base::to_lower_full(name);
  for (const NameRow& row : kKnownApps) {
    if (row.lower == lower) return std::string(row.canonical);
  }
  return lower;
}

}  // namespace tavrix::hands
