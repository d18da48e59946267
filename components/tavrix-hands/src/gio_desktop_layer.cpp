#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>

#include "tavrix/hands/desktop_layer.hpp"

namespace tavrix::hands {
namespace {

std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

DesktopEntry to_entry(GAppInfo* info) {
  DesktopEntry entry;
  if (const char* id = g_app_info_get_id(info)) entry.id = id;
  if (const char* name = g_app_info_get_name(info)) entry.name = name;
  if (G_IS_DESKTOP_APP_INFO(info)) {
    entry.categories = split_list(g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(info)));
  }
  if (const char* const* types = g_app_info_get_supported_types(info)) {
    for (; *types != nullptr; ++types) entry.mime_types.emplace_back(*types);
  }
  return entry;
}

class GioDesktopLayer final : public DesktopLayer {
 public:
  [[nodiscard]] std::vector<DesktopEntry> visible_entries() const override {
    std::vector<DesktopEntry> entries;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item != nullptr; item = item->next) {
      auto* info = static_cast<GAppInfo*>(item->data);
      if (g_app_info_should_show(info)) entries.push_back(to_entry(info));
    }
    g_list_free_full(all, g_object_unref);
    return entries;
  }

  [[nodiscard]] std::optional<DesktopEntry> default_handler(
      std::string_view content_type) const override {
    const std::string type(content_type);
    GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (info == nullptr) return std::nullopt;
    DesktopEntry entry = to_entry(info);
    g_object_unref(info);
    return entry;
  }

  [[nodiscard]] std::expected<void, std::string> launch(
      const DesktopEntry& entry, const std::vector<std::string>& uris) const override {
    // GLib takes C strings: a NUL would cut an address short and start something else.
    for (const std::string& uri : uris) {
      if (uri.find('\0') != std::string::npos) return std::unexpected("address holds a NUL");
    }
    GDesktopAppInfo* info = g_desktop_app_info_new(entry.id.c_str());
    if (info == nullptr) return std::unexpected("no desktop entry " + entry.id);
    GList* list = nullptr;
    for (auto it = uris.rbegin(); it != uris.rend(); ++it) {
      list = g_list_prepend(list, const_cast<char*>(it->c_str()));
    }
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_uris(G_APP_INFO(info), list, nullptr, &error);
    g_list_free(list);
    g_object_unref(info);
    if (launched) return {};
    std::string message = error != nullptr ? error->message : "the application did not start";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
};

}  // namespace

std::shared_ptr<const DesktopLayer> gio_desktop_layer() {
  static const auto layer = std::make_shared<const GioDesktopLayer>();
  return layer;
}

}  // namespace tavrix::hands
