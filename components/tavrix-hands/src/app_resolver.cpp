#include "app_resolver.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tavrix/base/unicode.hpp"

namespace tavrix::hands {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

std::string_view id_stem(std::string_view id) {
  if (id.ends_with(kDesktopSuffix)) id.remove_suffix(kDesktopSuffix.size());
  return id;
}

bool names_entry(const DesktopEntry& entry, const std::string& lower_name) {
  const std::string_view stem = id_stem(entry.id);
  const std::size_t dot = stem.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? stem : stem.substr(dot + 1);
  return base::to_lower_full(entry.name) == lower_name || base::to_lower_full(stem) == lower_name ||
         base::to_lower_full(last) == lower_name;
}

template <typename Pred>
std::optional<DesktopEntry> smallest_id(std::vector<DesktopEntry> entries, Pred pred) {
  std::optional<DesktopEntry> best;
  for (DesktopEntry& entry : entries) {
    if (pred(entry) && (!best || entry.id < best->id)) best = std::move(entry);
  }
  return best;
}

// What a well-known application name stands for when no entry carries the name itself.
struct Role {
  std::string_view lower_name;
  std::string_view content_type;  // the default handler of this type, or
  std::string_view category;      // the first visible entry of this category
};

constexpr auto kRoles = std::to_array<Role>({
    {"safari", "x-scheme-handler/https", ""},
    {"mail", "x-scheme-handler/mailto", ""},
    {"finder", "inode/directory", ""},
    {"notes", "text/plain", ""},
    {"terminal", "", "TerminalEmulator"},
    {"calculator", "", "Calculator"},
});

}  // namespace

std::optional<DesktopEntry> resolve_application(const DesktopLayer& desktop,
                                                std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string lower = base::to_lower_full(name);
  std::vector<DesktopEntry> entries = desktop.visible_entries();
  if (auto named =
          smallest_id(entries, [&](const DesktopEntry& e) { return names_entry(e, lower); }))
    return named;

  for (const Role& role : kRoles) {
    if (role.lower_name != lower) continue;
    if (!role.content_type.empty()) return desktop.default_handler(role.content_type);
    return smallest_id(std::move(entries), [&](const DesktopEntry& e) {
      return std::find(e.categories.begin(), e.categories.end(), role.category) !=
             e.categories.end();
    });
  }
  return std::nullopt;
}

bool handles_scheme(const DesktopEntry& entry, std::string_view scheme) {
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  return std::find(entry.mime_types.begin(), entry.mime_types.end(), type) !=
         entry.mime_types.end();
}

}  // namespace tavrix::hands
