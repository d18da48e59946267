// The readers of system tables behind the device diagnostics: /proc/self/mountinfo, os-release
// and the pci.ids database. Input: two bytes of PCI vendor id, two of device id, the mount table,
// a NUL, the os-release text, a NUL, the pci.ids text.
//
// Properties: at most one mount point per line of the table, none empty, the root volume (when
// listed) first, and the volume chosen for a path leads it and is the longest that does; os-release
// values are trimmed, non-empty UTF-8 and read back the same when written out quoted; PCI names
// are one line of UTF-8 found in the database.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "lib/linux_device_facts.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

namespace detail = tavrix::brain::detail;

void check_mounts(std::string_view table) {
  const auto mounts = detail::parse_mount_points(table);
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
  FUZZ_CHECK(mounts.size() <= lines);
  for (const auto& mount : mounts) {
    FUZZ_CHECK(!mount.empty());
    if (mount == "/") FUZZ_CHECK(mounts.front() == "/");
  }
  for (const auto& probe : mounts) {
    const std::filesystem::path path = std::filesystem::path(probe) / "models";
    const auto chosen = detail::volume_for_path(mounts, path);
    if (!chosen) continue;
    const std::string& best = mounts[*chosen];
    for (const auto& other : mounts) {
      if (detail::volume_for_path({other}, path)) FUZZ_CHECK(other.size() <= best.size(), other);
    }
  }
}

void check_os_release(std::string_view text) {
  const auto release = detail::parse_os_release(text);
  for (const auto& value : {release.pretty_name, release.version_id}) {
    if (!value) continue;
    FUZZ_CHECK(!value->empty() && tavrix::base::is_valid_utf8(*value), *value);
    FUZZ_CHECK(tavrix::base::trim(*value) == *value, *value);
    FUZZ_CHECK(value->find('\n') == std::string::npos, *value);
    std::string quoted = "PRETTY_NAME=\"";
    for (char c : *value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"\n";
    FUZZ_CHECK(detail::parse_os_release(quoted).pretty_name == value, quoted);
  }
}

void check_pci_names(std::string_view ids, std::uint16_t vendor, std::uint16_t device) {
  const auto names = detail::lookup_pci_names(ids, vendor, device);
  for (const auto& name : {names.vendor, names.device}) {
    if (!name) continue;
    FUZZ_CHECK(tavrix::base::is_valid_utf8(*name), *name);
    FUZZ_CHECK(name->find('\n') == std::string::npos, *name);
    FUZZ_CHECK(!tavrix::base::is_valid_utf8(ids) || ids.find(*name) != std::string_view::npos,
               *name);
  }
  if (names.device) FUZZ_CHECK(names.vendor.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const unsigned vendor_high = input.byte();
  const unsigned vendor_low = input.byte();
  const unsigned device_high = input.byte();
  const unsigned device_low = input.byte();
  const auto vendor = static_cast<std::uint16_t>(vendor_high << 8 | vendor_low);
  const auto device = static_cast<std::uint16_t>(device_high << 8 | device_low);
  check_mounts(input.until('\0'));
  check_os_release(input.until('\0'));
  check_pci_names(input.rest(), vendor, device);
  return 0;
}
