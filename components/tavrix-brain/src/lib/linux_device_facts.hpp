#pragma once

// The readers of this machine's live facts on Linux: the mount table and one volume's space,
// the OS release, graphics processors under /sys/class/drm, power supplies and CPU cooling
// devices. Every reader takes the root folder it reads under ("/" for this machine), so tests
// run them on fixture trees.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_rules.hpp"
#include "tavrix/brain/device_diagnostics.hpp"

namespace tavrix::brain::detail {

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what unprivileged users may still fill
};
// The space of the volume mounted at a mount point; nullopt when it cannot be read.
using VolumeSpaceFn = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;
// statvfs of the mount point.
std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& mount_point);

// The mount points of the storage volumes in /proc/self/mountinfo text, escapes decoded, in
// table order except that the root volume comes first. Kernel pseudo file systems (proc, sysfs,
// cgroup, devpts, ...) are not volumes.
std::vector<std::string> parse_mount_points(std::string_view mountinfo);
// The index of the volume holding `path`: the longest mount point that leads it component by
// component, the later one on a tie. nullopt when none does (a relative path).
std::optional<std::size_t> volume_for_path(const std::vector<std::string>& mount_points,
                                           const std::filesystem::path& path);
// The space of the volume holding `storage_path` (canonicalised when it exists), or of the first
// volume when none holds it or the one holding it reports no capacity; zeros without volumes.
// Asks `space` about at most those two mount points.
VolumeSpace storage_space(const std::filesystem::path& storage_path,
                          const std::vector<std::string>& mount_points, const VolumeSpaceFn& space);

struct OsRelease {
  std::optional<std::string> pretty_name;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::optional<std::string> version_id;   // VERSION_ID, e.g. "12"
};
// The fields of an os-release file, unquoted; blank values count as absent.
OsRelease parse_os_release(std::string_view text);
// The long OS version under `root` (etc/os-release, else usr/lib/os-release), else its version
// number, else "linux".
std::string read_os_version(const std::filesystem::path& root);

// The device and vendor names of a PCI id pair in pci.ids text.
struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};
PciNames lookup_pci_names(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device);
// The graphics processors under root/sys/class/drm (card0, card1, ...), named from the pci.ids
// database under root when it is installed.
std::vector<GpuInfo> read_drm_gpus(const std::filesystem::path& root);

// Power source and charge from root/sys/class/power_supply. "Unknown" when that folder cannot
// be read; a machine without a system battery runs on "AC Power".
PowerReading read_power_supplies(const std::filesystem::path& root);

// The thermal text from the CPU cooling devices under root/sys/class/thermal: the lowest speed
// limit any of them imposes, "Nominal" when there is none.
std::string read_thermal_state(const std::filesystem::path& root);

// Where the diagnostics read from; the defaults read this machine.
struct DiagnosticsEnv {
  std::filesystem::path root = "/";
  VolumeSpaceFn volume_space = statvfs_space;
};
DeviceDiagnostics collect_device_diagnostics(const std::filesystem::path& storage_path,
                                             const DiagnosticsEnv& env);

}  // namespace tavrix::brain::detail
