/*
 * Finds a page file by its path among the embedded files and returns its body with a content type
 * taken from the path's ending. Nothing is cached: each call that finds a file copies or
 * decompresses it anew.
 */
#include "page_assets.hpp"

#include <brotli/decode.h>

#include "page_files.hpp"

namespace tavrix::desktop {
namespace {

std::string_view content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> decompressed(const EmbeddedFile& file) {
  if (file.stored == Stored::Plain) {
    return std::string(reinterpret_cast<const char*>(file.data.data()), file.data.size());
  }
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.data.size(), file.data.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // The size is compared too, because a shorter output would leave NUL bytes at the end of the
  // string.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PageAsset> find_page_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& file : page_files()) {
    // Keys must match exactly, so a path with a query finds nothing.
    if (file.key != path) continue;
    auto body = decompressed(file);
    if (!body) return std::nullopt;
    return PageAsset{std::string(content_type_of(path)), std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace tavrix::desktop
