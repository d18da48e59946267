#include <string>

#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultDocumentName = "tavrix_document.md";

// Letters, digits, "-", "." and "_" stay; every other character (separators and blanks
// included) becomes "_", so the name never leaves its folder.
std::string clean_file_name(std::string_view name) {
  std::string cleaned;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t len = 0;
    const char32_t c = base::decode_at(name, pos, len);
    if (c == U'-' || c == U'.' || c == U'_' || base::is_alphanumeric(c)) {
      cleaned.append(name.substr(pos, len));
    } else {
      cleaned.push_back('_');
    }
    pos += len;
  }
  return cleaned.empty() ? std::string(kDefaultDocumentName) : cleaned;
}

std::string document_text(std::string_view title, std::string_view content) {
  if (base::trim_start(content).starts_with("#")) return std::string(content);
  std::string text = "# ";
  text.append(title).append("\n\n").append(content).append("\n");
  return text;
}

}  // namespace

HandsResult<HandsOutcome> DeviceHands::create_document(
    std::string_view file_name, std::string_view title, std::string_view content,
    const std::optional<fs::path>& directory) const {
  const fs::path folder = directory.value_or(output_dir_);
  if (auto made = base::create_dirs(folder, 0777); !made) {
    return std::unexpected(HandsError::io(made.error().message()));
  }
  const fs::path path = folder / clean_file_name(file_name);
  // Replaced whole: readers never see a partial document, and a link planted at the name is
  // itself replaced rather than written through.
  if (auto written =
          base::write_file_atomic(path, base::as_bytes(document_text(title, content)), 0666);
      !written) {
    return std::unexpected(HandsError::io(written.error().message()));
  }
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(path, ec));

  HandsOutcome outcome;
  outcome.action = "create_document";
  outcome.summary = "Created document at '" + path.string() + "'.";
  outcome.artifacts = {path.string()};
  outcome.data["path"] = path.string();
  outcome.data["title"] = std::string(title);
  outcome.success = true;
  outcome.verified = present;
  return outcome;
}

}  // namespace tavrix::hands
