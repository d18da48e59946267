// Names for the files the page saves (the name the page suggests is outside input). Input: the
// suggested name, then NUL-separated names of files already in the folder.
// - The answer lies directly in the folder and names nothing that exists (no file, no link).
// - Its name is not empty, holds no slash, backslash or control character and does not start
//   with a dot; it fits the file system's 255 bytes and, when the suggested name is UTF-8, is
//   UTF-8 too (a shortened name is cut on a character boundary).
// - A second answer for the same name, once the first exists, differs from it.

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
  const auto second = tavrix::desktop::numbered_download_path(scratch.path(), suggested);
  if (!second) return 0;
  check_answer(scratch.path(), *second, suggested);
  FUZZ_CHECK(*second != *first, first->string());
  return 0;
}
