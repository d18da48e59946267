#include "linux_device_facts.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hardware_facts.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::brain::detail {
namespace fs = std::filesystem;
namespace {

// The mount table of a machine with thousands of container mounts still fits.
constexpr std::size_t kMountTableLimit = std::size_t{16} * 1024 * 1024;
// pci.ids is about 1.5 MB today.
constexpr std::size_t kPciIdsLimit = std::size_t{32} * 1024 * 1024;

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return std::string(base::trim(*text));
}

std::optional<std::uint64_t> read_number(const fs::path& path, std::uint64_t max = UINT64_MAX) {
  auto text = read_trimmed(path);
  if (!text) return std::nullopt;
  return parse_unsigned(*text, max);
}

// Entries of a folder whose names are `prefix` followed by digits, in numeric order.
std::vector<std::pair<std::uint64_t, fs::path>> numbered_entries(const fs::path& dir,
                                                                 std::string_view prefix) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.starts_with('+')) continue;
    if (auto number = parse_unsigned(digits, UINT64_MAX)) found.emplace_back(*number, entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Mount table fields escape blanks, tabs, new lines and backslashes as \ooo.
std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                        (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_pseudo_file_system(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "autofs", "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs", "debugfs",
      "devpts", "devtmpfs",    "efivarfs",   "fusectl",    "hugetlbfs", "mqueue",   "nsfs",
      "proc",   "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

bool leads(const fs::path& mount_point, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : mount_point) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::optional<std::uint16_t> parse_hex16(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> read_hex16(const fs::path& path) {
  auto text = read_trimmed(path);
  if (!text) return std::nullopt;
  return parse_hex16(*text);
}

std::string_view short_vendor_name(std::uint16_t vendor) {
  switch (vendor) {
    case 0x8086:
      return "Intel";
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x10de:
      return "NVIDIA";
    case 0x5143:
      return "Qualcomm";
    case 0x13b5:
      return "ARM";
    case 0x1af4:
      return "Red Hat";
    case 0x15ad:
      return "VMware";
    case 0x1234:
      return "QEMU";
    case 0x1a03:
      return "ASPEED";
    case 0x102b:
      return "Matrox";
    default:
      return {};
  }
}

// A PCI device's bus number from its address ("0000:03:00.0" is bus 3).
std::optional<unsigned> pci_bus(std::string_view address) {
  const std::size_t first = address.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = address.find(':', first + 1);
  if (second == std::string_view::npos || address.find('.', second) == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view bus = address.substr(first + 1, second - first - 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(bus.data(), bus.data() + bus.size(), value, 16);
  if (ec != std::errc() || end != bus.data() + bus.size() || bus.empty()) return std::nullopt;
  return value;
}

std::string link_target_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string{} : base::sanitize_utf8(target.filename().string());
}

// Drivers of DRM cards that are no graphics processor of their own: the firmware's boot
// framebuffer and the virtual test device.
bool is_placeholder_driver(std::string_view driver) {
  return driver == "simpledrm" || driver == "vkms";
}

}  // namespace

std::optional<VolumeSpace> statvfs_space(const fs::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  VolumeSpace space;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_blocks), unit, &space.total_bytes)) {
    space.total_bytes = UINT64_MAX;
  }
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), unit,
                             &space.available_bytes)) {
    space.available_bytes = UINT64_MAX;
  }
  return space;
}

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::string> mounts;
  for_each_line(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source ...
    const auto fields = base::split_white_space(line);
    if (fields.size() < 7) return true;
    auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || separator + 1 == fields.end()) return true;
    if (is_pseudo_file_system(*(separator + 1))) return true;
    mounts.push_back(decode_mount_escapes(fields[4]));
    return true;
  });
  // The root volume first (the last mount at "/", which is the one in use).
  auto root = std::find(mounts.rbegin(), mounts.rend(), "/");
  if (root != mounts.rend()) {
    std::string moved = std::move(*root);
    mounts.erase(std::next(root).base());
    mounts.insert(mounts.begin(), std::move(moved));
  }
  return mounts;
}

std::optional<std::size_t> volume_for_path(const std::vector<std::string>& mount_points,
                                           const fs::path& path) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (!leads(mount_points[i], path)) continue;
    if (!best || mount_points[i].size() >= mount_points[*best].size()) best = i;
  }
  return best;
}

VolumeSpace storage_space(const fs::path& storage_path,
                          const std::vector<std::string>& mount_points,
                          const VolumeSpaceFn& space) {
  fs::path path = storage_path;
  if (path.native().find('\0') == std::string::npos) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) path = std::move(canonical);
  }
  const std::optional<std::size_t> chosen = volume_for_path(mount_points, path);
  if (chosen) {
    if (auto found = space(mount_points[*chosen]); found && found->total_bytes != 0) return *found;
    if (*chosen == 0) return {};
  }
  if (mount_points.empty()) return {};
  return space(mount_points.front()).value_or(VolumeSpace{});
}

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  for_each_line(text, [&](std::string_view line) {
    line = base::trim(line);
    const std::size_t eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    std::string clean(base::trim(base::sanitize_utf8(value)));
    if (clean.empty()) return true;
    if (key == "PRETTY_NAME") {
      release.pretty_name = std::move(clean);
    } else if (key == "VERSION_ID") {
      release.version_id = std::move(clean);
    }
    return true;
  });
  return release;
}

std::string read_os_version(const fs::path& root) {
  auto text = read_small_file(root / "etc/os-release");
  if (!text) text = read_small_file(root / "usr/lib/os-release");
  if (!text) return "linux";
  OsRelease release = parse_os_release(*text);
  if (release.pretty_name) return std::move(*release.pretty_name);
  if (release.version_id) return std::move(*release.version_id);
  return "linux";
}

PciNames lookup_pci_names(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device) {
  PciNames names;
  // Vendor lines start at the beginning of a line with the four-digit id and two blanks (no
  // device, subsystem or class line does); the vendor's device lines follow, indented by one tab.
  // The database is large, so the vendor's line is found by a plain search.
  const std::string vendor_key = fmt::format("\n{:04x}  ", vendor);
  std::size_t at = 0;
  if (!pci_ids.starts_with(std::string_view(vendor_key).substr(1))) {
    at = pci_ids.find(vendor_key);
    if (at == std::string_view::npos) return names;
    ++at;  // past the line feed
  }
  std::string_view rest = pci_ids.substr(at);
  const std::size_t vendor_end = rest.find('\n');
  names.vendor = base::sanitize_utf8(base::trim(rest.substr(6, vendor_end - 6)));
  rest = vendor_end == std::string_view::npos ? std::string_view{} : rest.substr(vendor_end + 1);
  for_each_line(rest, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (line.front() != '\t') return false;  // the next vendor
    if (line.size() < 6 || line[1] == '\t') return true;
    const auto id = parse_hex16(line.substr(1, 4));
    if (!id || *id != device) return true;
    names.device = base::sanitize_utf8(base::trim(line.substr(5)));
    return false;
  });
  return names;
}

std::vector<GpuInfo> read_drm_gpus(const fs::path& root) {
  std::vector<GpuInfo> gpus;
  std::optional<std::string> pci_ids;
  bool pci_ids_read = false;
  for (const auto& [number, card] : numbered_entries(root / "sys/class/drm", "card")) {
    const fs::path device = card / "device";
    const std::string driver = link_target_name(device / "driver");
    const std::string api = driver.empty() ? "DRM" : fmt::format("DRM ({})", driver);
    const auto vendor = read_hex16(device / "vendor");
    const auto device_id = read_hex16(device / "device");
    if (!vendor || !device_id) {
      // Not a PCI device: a graphics block of a system on a chip, known by its driver.
      if (driver.empty() || is_placeholder_driver(driver)) continue;
      gpus.push_back({.name = driver,
                      .vendor = "Unknown",
                      .vram_mb = std::nullopt,
                      .api = api,
                      .discrete = false});
      continue;
    }
    if (is_placeholder_driver(driver)) continue;
    if (!pci_ids_read) {
      pci_ids_read = true;
      for (const char* where : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        if (auto text = base::read_text_file(root / where, kPciIdsLimit)) {
          pci_ids = std::move(*text);
          break;
        }
      }
    }
    const PciNames names = pci_ids ? lookup_pci_names(*pci_ids, *vendor, *device_id) : PciNames{};
    const std::string_view short_name = short_vendor_name(*vendor);
    GpuInfo gpu;
    if (names.device) {
      gpu.name = *names.device;
    } else {
      gpu.name = fmt::format("{} GPU [{:04x}:{:04x}]", short_name.empty() ? "PCI" : short_name,
                             *vendor, *device_id);
    }
    gpu.vendor = fmt::format(
        "{} (0x{:04x})",
        !short_name.empty() ? std::string(short_name) : names.vendor.value_or("Unknown"), *vendor);
    if (auto vram = read_number(device / "mem_info_vram_total")) gpu.vram_mb = *vram >> 20;
    gpu.api = api;
    // A card behind a bridge sits in a slot of its own; one on the root bus is part of the
    // processor's package.
    std::error_code ec;
    const fs::path resolved = fs::canonical(device, ec);
    const auto bus = ec ? std::nullopt : pci_bus(resolved.filename().string());
    gpu.discrete = bus.value_or(0) != 0;
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

PowerReading read_power_supplies(const fs::path& root) {
  PowerReading reading;
  const fs::path dir = root / "sys/class/power_supply";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return reading;
  std::vector<fs::path> supplies;
  for (const auto& entry : it) supplies.push_back(entry.path());
  std::sort(supplies.begin(), supplies.end());

  bool external_online = false;
  bool external_offline = false;
  bool batteries = false;
  bool discharging = false;
  bool charging_or_full = false;
  for (const fs::path& supply : supplies) {
    const std::string type = read_trimmed(supply / "type").value_or("");
    if (type == "Battery" || type == "UPS") {
      // Batteries of mice, keyboards and headsets have the scope "Device".
      if (read_trimmed(supply / "scope") == "Device") continue;
      if (read_trimmed(supply / "present") == "0") continue;
      batteries = true;
      const std::string status = read_trimmed(supply / "status").value_or("");
      if (status == "Discharging") discharging = true;
      if (status == "Charging" || status == "Full" || status == "Not charging") {
        charging_or_full = true;
      }
      if (!reading.battery_percent) {
        if (auto capacity = read_trimmed(supply / "capacity")) {
          if (auto percent = parse_unsigned(*capacity, UINT8_MAX)) {
            reading.battery_percent = static_cast<std::uint8_t>(*percent);
          }
        }
      }
    } else if (!type.empty()) {
      const auto online = read_trimmed(supply / "online");
      if (online == "1") external_online = true;
      if (online == "0") external_offline = true;
    }
  }
  // Mains online wins; then a discharging battery; a charging or full battery hangs on the mains;
  // an unplugged adapter beside a battery means the battery; and nothing else can power a
  // machine without a battery.
  const bool on_battery =
      !external_online && (discharging || (!charging_or_full && batteries && external_offline));
  const bool on_mains = external_online || (!discharging && (charging_or_full || !batteries));
  if (on_battery) {
    reading.power_source = "Battery Power";
  } else if (on_mains) {
    reading.power_source = "AC Power";
  }
  return reading;
}

std::string read_thermal_state(const fs::path& root) {
  std::optional<std::uint32_t> limit;
  for (const auto& [number, device] :
       numbered_entries(root / "sys/class/thermal", "cooling_device")) {
    const std::string type = base::to_lower_full(read_trimmed(device / "type").value_or(""));
    // ACPI processor states and cpufreq cooling cap the CPU's speed; fans, idle injection and
    // the like do not.
    if (type != "processor" && type.find("cpufreq") == std::string::npos) continue;
    // Cooling states are small step counts; anything huge is not one.
    constexpr std::uint64_t kMaxStates = 1'000'000;
    const auto max_state = read_number(device / "max_state", kMaxStates);
    const auto cur_state = read_number(device / "cur_state", kMaxStates);
    if (!max_state || !cur_state || *max_state == 0) continue;
    const std::uint64_t current = std::min(*cur_state, *max_state);
    const auto percent = static_cast<std::uint32_t>((*max_state - current) * 100 / *max_state);
    limit = std::min(limit.value_or(percent), percent);
  }
  return thermal_state_for_limit(limit);
}

DeviceDiagnostics collect_device_diagnostics(const fs::path& storage_path,
                                             const DiagnosticsEnv& env) {
  const HardwareFacts facts = read_hardware_facts(env.root);
  const std::string_view arch = build_arch();
  const HardwareProfile profile = profile_from_facts(facts, "linux", arch);

  DeviceDiagnostics d;
  d.os = profile.os;
  d.os_version = read_os_version(env.root);
  d.arch = profile.arch;
  d.cpu_brand = profile.cpu_brand;
  d.physical_cores = profile.physical_cores;
  d.logical_cores = profile.logical_cores;
  d.cpu_features = cpu_features_from_flags(facts.cpu_flags, arch);
  d.total_ram_mb = profile.total_ram_mb;
  d.available_ram_mb = profile.available_ram_mb;

  std::vector<std::string> mounts;
  if (auto table = base::read_text_file(env.root / "proc/self/mountinfo", kMountTableLimit)) {
    mounts = parse_mount_points(*table);
  }
  const VolumeSpace space = storage_space(storage_path, mounts, env.volume_space);
  d.storage_path = base::sanitize_utf8(storage_path.native());
  d.total_storage_gb = gib_one_decimal(space.total_bytes);
  d.available_storage_gb = gib_one_decimal(space.available_bytes);

  d.gpus = read_drm_gpus(env.root);
  d.npu = npu_for_brand(d.cpu_brand);
  d.supported_backends = supported_backends(d.cpu_features, d.os, d.gpus, d.npu);
  PowerReading power = read_power_supplies(env.root);
  d.power_source = std::move(power.power_source);
  d.battery_percent = power.battery_percent;
  d.thermal_state = read_thermal_state(env.root);
  d.diagnostics_local_only = true;
  d.telemetry_opt_in = false;
  return d;
}

}  // namespace tavrix::brain::detail
