/*
 * Overlays the values of a JSON file on the built-in model rows. read_catalogue_file loads and
 * parses the text, then passes its entries one by one to apply, which edits the shared rows in
 * place and notes each id in the shared set. The first error ends the read and the half-edited
 * rows go with it, so a caller gets either a source over the fully merged rows or an error. An
 * empty array is valid and leaves the built-in rows as they are.
 */
#include "catalogue_file.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::desktop {
namespace {

constexpr std::size_t kMaxCatalogueBytes = 1U << 20U;

base::Error invalid(const std::string& what) {
  return base::Error(base::ErrorKind::InvalidInput, "catalogue file: " + what);
}

base::Result<void> apply(const base::Json& entry, std::vector<brain::ModelCatalogEntry>& rows,
                         std::set<std::string>& seen) {
  if (!entry.is_object()) return std::unexpected(invalid("each entry must be an object"));
  const std::string id = TAVRIX_TRY_MAP(base::get_string(entry, "id"),
                                        [](const base::Error& e) { return invalid(e.message()); });
  // Points into the caller's vector, so the assignments below change the catalogue being built.
  // Nothing is added to or removed from rows here, which keeps the iterator valid.
  auto row = std::ranges::find(rows, id, &brain::ModelCatalogEntry::id);
  if (row == rows.end()) return std::unexpected(invalid("no built-in model `" + id + "`"));
  // insert gives false in second when the id is already there, so a repeated id fails even if its
  // entries set different members.
  if (!seen.insert(id).second) return std::unexpected(invalid("`" + id + "` given twice"));
  const auto wrap = [&id](const base::Error& e) { return invalid(id + ": " + e.message()); };
  for (const auto& [key, value] : entry.items()) {
    if (key == "id") continue;
    if (key == "download_url") {
      row->download_url = TAVRIX_TRY_MAP(base::get_string(entry, key), wrap);
    } else if (key == "download_bytes") {
      row->download_bytes = TAVRIX_TRY_MAP(base::get_u64(entry, key), wrap);
    } else if (key == "expected_sha256") {
      row->expected_sha256 = TAVRIX_TRY_MAP(base::get_optional_string(entry, key), wrap);
    } else {
      std::string what = id;
      what += ": unknown member `";
      what += key;
      what += "`";
      return std::unexpected(invalid(what));
    }
  }
  return {};
}

}  // namespace

base::Result<brain::ModelCatalogSource> read_catalogue_file(const std::filesystem::path& path) {
  const std::string text = TAVRIX_TRY(base::read_text_file(path, kMaxCatalogueBytes));
  const base::Json document = TAVRIX_TRY_MAP(
      base::parse_strict(text), [](const base::Error& e) { return invalid(e.message()); });
  if (!document.is_array()) return std::unexpected(invalid("expected an array of entries"));
  std::vector<brain::ModelCatalogEntry> rows = brain::builtin_model_catalog();
  std::set<std::string> seen;
  for (const base::Json& entry : document) TAVRIX_TRY(apply(entry, rows, seen));
  // The closure owns its copy of the rows, so the source outlives this call.
  return brain::ModelCatalogSource([rows] { return rows; });
}

}  // namespace tavrix::desktop
