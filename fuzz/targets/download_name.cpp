// Names for the files the page saves (the name the page suggests is outside input). Input: the
// suggested name, then NUL-separated names of files already in the folder.
// - The answer lies directly in the folder and names nothing that exists (no file, no link).
// - Its name is not empty, holds no slash, backslash or control character and does not start
//   with a dot; it fits the file system's 255 bytes and, when the suggested name is UTF-8, is
//   UTF-8 too (a shortened name is cut on a character boundary).
// - A second answer for the same name, once the first exists, differs from it.
// - Every answer keeps the extension and the start of the name: it is the name's extension (from
//   its last dot, where that leaves room for a number) after the start of the rest, and, between
//   the two, nothing or a number " (N)", 1 <= N <= 9999. The second answer has a number.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "download_names.hpp"
#include "fuzz_support.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

bool taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The suggested name as the folder gets it, apart into the rest and its extension: the last part
// after a slash or backslash, without control characters and leading dots ("download" when
// nothing is left); the extension runs from the last dot after the first character, unless it
// leaves no room for a number (" (9999)" and a character of four bytes).
struct Parts {
  std::string stem;
  std::string extension;
};

Parts parts_of(std::string_view suggested) {
  if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f && !(name.empty() && c == '.')) name += c;
  }
  if (name.empty()) name = "download";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 ||
      name.size() - dot + 11 > tavrix::base::kMaxNameBytes) {
    return {name, ""};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// The number of an answer's name, 0 for none; -1 when the name is of neither form.
int number_of(const std::string& name, const Parts& parts) {
  if (!name.ends_with(parts.extension)) return -1;
  const std::string_view body =
      std::string_view(name).substr(0, name.size() - parts.extension.size());
  if (!body.empty() && parts.stem.starts_with(body)) return 0;
  const std::size_t open = body.rfind(" (");
  if (open == std::string_view::npos || open == 0 || !body.ends_with(')')) return -1;
  const std::string_view digits = body.substr(open + 2, body.size() - open - 3);
  if (digits.empty() || digits.size() > 4 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !parts.stem.starts_with(body.substr(0, open))) {
    return -1;
  }
  return std::stoi(std::string(digits));
}

void check_answer(const std::filesystem::path& folder, const std::filesystem::path& answer,
                  const std::string& suggested) {
  FUZZ_CHECK(answer.parent_path() == folder, answer.string());
  FUZZ_CHECK(!taken(answer), answer.string());
  const std::string name = answer.filename().string();
  FUZZ_CHECK(!name.empty() && name.front() != '.', name);
  FUZZ_CHECK(name.size() <= tavrix::base::kMaxNameBytes, name);
  FUZZ_CHECK(!tavrix::base::is_valid_utf8(suggested) || tavrix::base::is_valid_utf8(name), name);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(c != '/' && c != '\\' && byte >= 0x20 && byte != 0x7f, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrix::fuzz::ScratchDir scratch("download_name");
  scratch.clear();
  tavrix::fuzz::ByteReader input(data, size);
  const std::string suggested(input.until('\0'));
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const std::string taken(input.until('\0'));
    if (taken.empty() || taken.find('/') != std::string::npos || taken == "." || taken == "..") {
      continue;
    }
    std::ofstream(scratch.path() / taken) << "kept";
  }
  const auto first = tavrix::desktop::numbered_download_path(scratch.path(), suggested);
  if (!first) return 0;
  check_answer(scratch.path(), *first, suggested);
  std::ofstream(*first) << "saved";
  const Parts parts = parts_of(suggested);
  FUZZ_CHECK(number_of(first->filename().string(), parts) >= 0, first->filename().string());
  const auto second = tavrix::desktop::numbered_download_path(scratch.path(), suggested);
  if (!second) return 0;
  check_answer(scratch.path(), *second, suggested);
  FUZZ_CHECK(*second != *first, first->string());
  FUZZ_CHECK(number_of(second->filename().string(), parts) > 0, second->filename().string());
  return 0;
}
