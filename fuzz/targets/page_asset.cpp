// The page's files by request path: the window's scheme and tavrix-bridge look up whatever path a
// request names. Properties: a file is found for "/", "/index.html", "/style.css", "/app.js" and
// the script modules it imports ("/models.js", ...), and for no other path; "/" is "/index.html";
// each comes whole (as many bytes as the program carries decompressed, the same at every
// request), with the type its name ends with.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "page_assets.hpp"
#include "page_files.hpp"

namespace {

namespace desktop = tavrix::desktop;

struct Known {
  std::string type;
  std::string body;
};

// The files as a request for their own names finds them, checked whole once.
const std::map<std::string, Known>& known_files() {
  static const std::map<std::string, Known> files = [] {
    std::map<std::string, Known> out;
    for (const desktop::EmbeddedFile& file : desktop::page_files()) {
      const std::string key(file.key);
      const auto asset = desktop::find_page_asset(key);
      FUZZ_CHECK(asset.has_value(), key);
      FUZZ_CHECK(asset->body.size() == file.size, key);
      const char* type = key.ends_with(".html") ? "text/html; charset=utf-8"
                         : key.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                : "text/css; charset=utf-8";
      FUZZ_CHECK(asset->content_type == type, key);
      out.emplace(key, Known{asset->content_type, asset->body});
    }
    FUZZ_CHECK(out.contains("/index.html") && out.contains("/app.js") &&
               out.contains("/style.css"));
    // Besides the document and its style, only scripts, each a name at the top of the page.
    for (const auto& [key, file] : out) {
      FUZZ_CHECK(key == "/index.html" || key == "/style.css" ||
                     (key.ends_with(".js") && key.find('/', 1) == std::string::npos),
                 key);
    }
    return out;
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(tavrix::fuzz::as_text(data, size));
  const auto& files = known_files();
  const auto asset = desktop::find_page_asset(path);
  const auto known = files.find(path == "/" ? std::string("/index.html") : path);
  if (known == files.end()) {
    FUZZ_CHECK(!asset.has_value(), path);
    return 0;
  }
  FUZZ_CHECK(asset.has_value(), path);
  FUZZ_CHECK(asset->content_type == known->second.type && asset->body == known->second.body, path);
  return 0;
}
