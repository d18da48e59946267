// The test builds' --catalogue file (read_catalogue_file). A file is accepted exactly when it is
// a JSON array of objects, each naming a different built-in model by "id" and giving only
// "download_url" (text), "download_bytes" (count) or "expected_sha256" (text or null); the rows
// it gives are then the built-in rows in their order, each with the values the file gives and no
// other change, and the source gives the same rows every time. A refusal is an InvalidInput
// error whose text begins "catalogue file: ".

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "catalogue_file.hpp"
#include "fuzz_support.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/model_catalog.hpp"

namespace {

namespace base = tavrix::base;
namespace brain = tavrix::brain;

// Whether the document is one the reader must accept.
bool acceptable(const base::Json& document, const std::vector<brain::ModelCatalogEntry>& builtin) {
  if (!document.is_array()) return false;
  std::set<std::string> seen;
  for (const base::Json& entry : document) {
    if (!entry.is_object()) return false;
    const auto id = base::get_string(entry, "id");
    if (!id || !seen.insert(*id).second) return false;
    bool known = false;
    for (const auto& row : builtin) known = known || row.id == *id;
    if (!known) return false;
    for (const auto& [key, value] : entry.items()) {
      const bool fits = key == "id" || (key == "download_url" && base::get_string(entry, key)) ||
                        (key == "download_bytes" && base::get_u64(entry, key)) ||
                        (key == "expected_sha256" && base::get_optional_string(entry, key));
      if (!fits) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrix::fuzz::ScratchDir scratch("catalogue_file");
  static const std::vector<brain::ModelCatalogEntry> builtin = brain::builtin_model_catalog();
  const std::string_view text = tavrix::fuzz::as_text(data, size);
  const auto path = scratch.path() / "catalogue.json";
  tavrix::fuzz::write_whole(path, text);

  const auto source = tavrix::desktop::read_catalogue_file(path);
  const auto document = base::parse_strict(text);
  const bool expected =
      size <= (std::size_t{1} << 20) && document && acceptable(*document, builtin);
  if (!source) {
    FUZZ_CHECK(!expected, source.error().message());
    FUZZ_CHECK(
        size > (std::size_t{1} << 20) || (source.error().kind() == base::ErrorKind::InvalidInput &&
                                          source.error().message().starts_with("catalogue file: ")),
        source.error().message());
    return 0;
  }
  FUZZ_CHECK(expected, "an unacceptable catalogue was read");

  std::vector<brain::ModelCatalogEntry> rows = builtin;
  for (const base::Json& entry : *document) {
    for (auto& row : rows) {
      if (row.id != entry.at("id").get<std::string>()) continue;
      if (entry.contains("download_url"))
        row.download_url = *base::get_string(entry, "download_url");
      if (entry.contains("download_bytes")) {
        row.download_bytes = *base::get_u64(entry, "download_bytes");
      }
      if (entry.contains("expected_sha256")) {
        row.expected_sha256 = *base::get_optional_string(entry, "expected_sha256");
      }
    }
  }
  FUZZ_CHECK((*source)() == rows, "the rows differ from the file's values");
  FUZZ_CHECK((*source)() == rows, "a second call differs");
  return 0;
}
