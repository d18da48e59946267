// The sockets a process holds, read from the links of its /proc/PID/fd folder. Input:
// NUL-separated link targets (up to 16; any bytes but NUL), then, after an empty one, the content
// of a plain file in the folder. The folder is made in a scratch folder.
// Properties: the inodes read are exactly the numbers N of the links that read "socket:[N]" with N
// a decimal number of at most 64 bits, whatever the other links and files hold.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/port_owners.hpp"

namespace {

// The inode a link target names, by the kernel's form "socket:[N]".
std::optional<std::uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return std::nullopt;
  const std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrix::fuzz::ScratchDir scratch("fd_sockets");
  scratch.clear();
  tavrix::fuzz::ByteReader input(data, size);
  std::set<std::uint64_t> expected;
  for (int fd = 0; fd < 16 && !input.empty(); ++fd) {
    const std::string target(input.until('\0'));
    if (target.empty()) break;
    const std::filesystem::path link = scratch.path() / std::to_string(fd);
    if (::symlink(target.c_str(), link.c_str()) != 0) continue;
    if (const auto inode = socket_inode(target)) expected.insert(*inode);
  }
  tavrix::fuzz::write_whole(scratch.path() / "plain", input.rest());

  const std::set<std::uint64_t> read = tavrix::brain::detail::socket_inodes_in(scratch.path());
  FUZZ_CHECK(read == expected);
  return 0;
}
