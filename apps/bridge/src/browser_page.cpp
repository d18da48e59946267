#include "browser_page.hpp"

#include <string>

#include "page_assets.hpp"
#include "standin_files.hpp"

namespace tavrix::bridge {
namespace {

constexpr std::string_view kPageScript = "<script type=\"module\" src=\"app.js\"></script>";

StaticAsset with_policy(std::string content_type, std::string body) {
  return StaticAsset{std::move(content_type),
                     std::move(body),
                     {{"Content-Security-Policy", std::string(desktop::kContentSecurityPolicy)}}};
}

}  // namespace

std::optional<StaticAsset> browser_page_asset(std::string_view path) {
  if (path == kShellStandinPath) {
    for (const desktop::EmbeddedFile& file : desktop::standin_files()) {
      if (file.key != path) continue;
      return with_policy(
          "text/javascript; charset=utf-8",
          std::string(reinterpret_cast<const char*>(file.data.data()), file.data.size()));
    }
    return std::nullopt;
  }
  auto asset = desktop::find_page_asset(path);
  if (!asset) return std::nullopt;
  if (asset->content_type.starts_with("text/html")) {
    const std::string tag = "<script src=\"" + std::string(kShellStandinPath) + "\"></script>\n  ";
    const std::size_t at = asset->body.find(kPageScript);
    asset->body.insert(at == std::string::npos ? asset->body.size() : at, tag);
  }
  return with_policy(std::move(asset->content_type), std::move(asset->body));
}

}  // namespace tavrix::bridge
