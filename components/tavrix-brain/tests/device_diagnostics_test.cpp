#include "tavrix/brain/device_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/hardware_facts.hpp"
#include "lib/linux_device_facts.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain::detail {
namespace {

namespace fs = std::filesystem;

// A fixture /proc and /sys tree.
class Tree {
 public:
  void put(const fs::path& rel, std::string_view text) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << text;
  }
  // A symbolic link at `rel` to the tree's own `target`.
  void link(const fs::path& rel, const fs::path& target) const {
    fs::create_directories((root() / rel).parent_path());
    fs::create_directory_symlink(root() / target, root() / rel);
  }
  void dir(const fs::path& rel) const { fs::create_directories(root() / rel); }
  [[nodiscard]] const fs::path& root() const { return dir_.path(); }

 private:
  tavrix::testing::TempDir dir_;
};

// A power supply: its type and the attribute files given.
struct Supply {
  const char* name;
  const char* type;
  std::map<std::string, std::string> files;
};

TEST(LinuxPower, SuppliesGiveSourceAndCharge) {
  const struct {
    const char* what;
    std::vector<Supply> supplies;
    const char* source;
    std::optional<std::uint8_t> percent;
  } cases[] = {
      {"mains online, battery charging",
       {{"AC", "Mains", {{"online", "1"}}},
        {"BAT0", "Battery", {{"status", "Charging"}, {"capacity", "64"}, {"present", "1"}}}},
       "AC Power",
       64},
      {"battery discharging, mains offline",
       {{"AC", "Mains", {{"online", "0"}}},
        {"BAT0", "Battery", {{"status", "Discharging"}, {"capacity", "41"}}}},
       "Battery Power",
       41},
      {"battery discharging, no mains entry",
       {{"BAT1", "Battery", {{"status", "Discharging\n"}, {"capacity", " 12\n"}}}},
       "Battery Power",
       12},
      {"full battery, no mains entry",
       {{"BAT0", "Battery", {{"status", "Full"}, {"capacity", "100"}}}},
       "AC Power",
       100},
      {"USB-C supply online",
       {{"ucsi-source-psy-1", "USB", {{"online", "1"}}},
        {"BAT0", "Battery", {{"status", "Unknown"}, {"capacity", "80"}}}},
       "AC Power",
       80},
      {"battery status unknown, mains offline",
       {{"AC", "Mains", {{"online", "0"}}}, {"BAT0", "Battery", {{"status", "Unknown"}}}},
       "Battery Power",
       std::nullopt},
      {"battery status unknown, nothing else",
       {{"BAT0", "Battery", {{"status", "Unknown"}}}},
       "Unknown",
       std::nullopt},
      {"mains only", {{"AC", "Mains", {{"online", "1"}}}}, "AC Power", std::nullopt},
      {"no supplies at all", {}, "AC Power", std::nullopt},
      {"a mouse's battery is not the machine's",
       {{"hidpp_battery_0",
         "Battery",
         {{"scope", "Device"}, {"status", "Discharging"}, {"capacity", "30"}}}},
       "AC Power",
       std::nullopt},
      {"an empty battery bay",
       {{"BAT0", "Battery", {{"present", "0"}, {"status", "Discharging"}, {"capacity", "0"}}}},
       "AC Power",
       std::nullopt},
      {"the first battery with a readable charge",
       {{"BAT0", "Battery", {{"status", "Discharging"}, {"capacity", "lots"}}},
        {"BAT1", "Battery", {{"status", "Discharging"}, {"capacity", "57"}}},
        {"BAT2", "Battery", {{"status", "Discharging"}, {"capacity", "99"}}}},
       "Battery Power",
       57},
      {"a charge beyond a byte is not one",
       {{"BAT0", "Battery", {{"status", "Discharging"}, {"capacity", "300"}}}},
       "Battery Power",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.dir("sys/class/power_supply");
    for (const Supply& s : c.supplies) {
      const fs::path dir = fs::path("sys/class/power_supply") / s.name;
      tree.put(dir / "type", std::string(s.type) + "\n");
      for (const auto& [file, text] : s.files) tree.put(dir / file, text);
    }
    const PowerReading reading = read_power_supplies(tree.root());
    EXPECT_EQ(reading.power_source, c.source);
    EXPECT_EQ(reading.battery_percent, c.percent);
  }
  Tree bare;
  const PowerReading unknown = read_power_supplies(bare.root());
  EXPECT_EQ(unknown.power_source, "Unknown");
  EXPECT_EQ(unknown.battery_percent, std::nullopt);
}

struct Cooling {
  const char* type;
  const char* cur;
  const char* max;
};

TEST(LinuxThermal, CpuCoolingDevicesGiveTheSpeedLimit) {
  const struct {
    const char* what;
    std::vector<Cooling> devices;
    const char* state;
  } cases[] = {
      {"no cooling device", {}, "Nominal"},
      {"no CPU cooling device",
       {{"Fan", "1", "1"}, {"intel_powerclamp", "-1", "50"}, {"TCC Offset", "20", "63"}},
       "Nominal"},
      {"an idle processor device", {{"Processor", "0", "3"}}, "Nominal (CPU_Speed_Limit=100%)"},
      {"a processor device with no states", {{"Processor", "0", "0"}}, "Nominal"},
      {"mildly limited",
       {{"Processor", "2", "10"}, {"Processor", "0", "10"}},
       "Warm / Mild Throttle (CPU_Speed_Limit=80%)"},
      {"the most limited device counts",
       {{"Processor", "0", "10"}, {"Processor", "5", "10"}, {"Processor", "1", "10"}},
       "Throttled (CPU_Speed_Limit=50%)"},
      {"cpufreq cooling", {{"thermal-cpufreq-0", "3", "4"}}, "Throttled (CPU_Speed_Limit=25%)"},
      {"a state beyond the last counts as the last",
       {{"cpufreq-cpu0", "9", "4"}},
       "Throttled (CPU_Speed_Limit=0%)"},
      {"unreadable states are skipped",
       {{"Processor", "x", "3"}, {"Processor", "1", "20"}},
       "Nominal (CPU_Speed_Limit=95%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.dir("sys/class/thermal");
    tree.put("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      const fs::path dir = fs::path("sys/class/thermal") / ("cooling_device" + std::to_string(i));
      tree.put(dir / "type", std::string(c.devices[i].type) + "\n");
      tree.put(dir / "cur_state", std::string(c.devices[i].cur) + "\n");
      tree.put(dir / "max_state", std::string(c.devices[i].max) + "\n");
    }
    EXPECT_EQ(read_thermal_state(tree.root()), c.state);
  }
  Tree bare;
  EXPECT_EQ(read_thermal_state(bare.root()), "Nominal");
}

bool same_gpu(const GpuInfo& a, const GpuInfo& b) {
  return a.name == b.name && a.vendor == b.vendor && a.vram_mb == b.vram_mb && a.api == b.api &&
         a.discrete == b.discrete;
}

// Sysfs as the kernel lays it out: class entries link to the device's drm folder, whose
// "device" links back up to the PCI device with its driver link.
void add_pci_card(const Tree& tree, int card, const std::string& pci_path, const char* vendor,
                  const char* device, const char* driver) {
  const fs::path dev = fs::path("sys/devices") / pci_path;
  const std::string name = "card" + std::to_string(card);
  tree.put(dev / "vendor", std::string(vendor) + "\n");
  tree.put(dev / "device", std::string(device) + "\n");
  tree.put(dev / "class", "0x030000\n");
  tree.dir(fs::path("sys/bus/pci/drivers") / driver);
  tree.link(dev / "driver", fs::path("sys/bus/pci/drivers") / driver);
  tree.dir(dev / "drm" / name);
  tree.link(dev / "drm" / name / "device", dev);
  tree.link(fs::path("sys/class/drm") / name, dev / "drm" / name);
  tree.link(fs::path("sys/class/drm") / (name + "-HDMI-A-1"), dev / "drm" / name);
}

constexpr std::string_view kPciIds =
    "# pci.ids fixture\n"
    "#\tsyntax: vendor  vendor_name\n"
    "0000  Nobody\n"
    "\t3e9b  Not this one\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t7340  Navi 14 [Radeon RX 5500/5500M / Pro 5500M]\n"
    "\t\t106b 0210  Radeon Pro 5500M\n"
    "1b36  Red Hat, Inc.\n"
    "\t0100  QXL paravirtual graphic card\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "\t3e9b  CoffeeLake-H GT2 [UHD Graphics 630]\n"
    "9999  After\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(LinuxGpus, ReadFromDrmCards) {
  Tree tree;
  add_pci_card(tree, 0, "pci0000:00/0000:00:02.0", "0x8086", "0x3e9b", "i915");
  add_pci_card(tree, 1, "pci0000:00/0000:00:01.0/0000:03:00.0", "0x1002", "0x7340", "amdgpu");
  tree.put("sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0/mem_info_vram_total", "8573157376\n");
  add_pci_card(tree, 2, "pci0000:00/0000:00:04.0", "0x1b36", "0x0100", "qxl");
  add_pci_card(tree, 3, "pci0000:00/0000:00:05.0", "0x1234", "0x1111", "bochs-drm");
  // The firmware's boot framebuffer and a system-on-chip GPU without PCI identity.
  tree.dir("sys/devices/platform/simple-framebuffer.0/drm/card4");
  tree.dir("sys/bus/platform/drivers/simple-framebuffer");
  tree.link("sys/devices/platform/simple-framebuffer.0/driver",
            "sys/bus/platform/drivers/simple-framebuffer");
  tree.link("sys/devices/platform/simple-framebuffer.0/drm/card4/device",
            "sys/devices/platform/simple-framebuffer.0");
  tree.link("sys/class/drm/card4", "sys/devices/platform/simple-framebuffer.0/drm/card4");
  tree.dir("sys/bus/platform/drivers/simpledrm");
  fs::remove(tree.root() / "sys/devices/platform/simple-framebuffer.0/driver");
  tree.link("sys/devices/platform/simple-framebuffer.0/driver",
            "sys/bus/platform/drivers/simpledrm");
  tree.dir("sys/devices/platform/fde60000.gpu/drm/card11");
  tree.dir("sys/bus/platform/drivers/panfrost");
  tree.link("sys/devices/platform/fde60000.gpu/driver", "sys/bus/platform/drivers/panfrost");
  tree.link("sys/devices/platform/fde60000.gpu/drm/card11/device",
            "sys/devices/platform/fde60000.gpu");
  tree.link("sys/class/drm/card11", "sys/devices/platform/fde60000.gpu/drm/card11");
  tree.dir("sys/class/drm/renderD128");
  tree.put("sys/class/drm/version", "drm 1.1.0 20060810\n");

  const std::vector<GpuInfo> without_names = {
      {"Intel GPU [8086:3e9b]", "Intel (0x8086)", std::nullopt, "DRM (i915)", false},
      {"AMD GPU [1002:7340]", "AMD (0x1002)", 8176, "DRM (amdgpu)", true},
      {"PCI GPU [1b36:0100]", "Unknown (0x1b36)", std::nullopt, "DRM (qxl)", false},
      {"QEMU GPU [1234:1111]", "QEMU (0x1234)", std::nullopt, "DRM (bochs-drm)", false},
      {"panfrost", "Unknown", std::nullopt, "DRM (panfrost)", false},
  };
  const std::vector<GpuInfo> with_names = {
      {"CoffeeLake-H GT2 [UHD Graphics 630]", "Intel (0x8086)", std::nullopt, "DRM (i915)", false},
      {"Navi 14 [Radeon RX 5500/5500M / Pro 5500M]", "AMD (0x1002)", 8176, "DRM (amdgpu)", true},
      {"QXL paravirtual graphic card", "Red Hat, Inc. (0x1b36)", std::nullopt, "DRM (qxl)", false},
      {"QEMU GPU [1234:1111]", "QEMU (0x1234)", std::nullopt, "DRM (bochs-drm)", false},
      {"panfrost", "Unknown", std::nullopt, "DRM (panfrost)", false},
  };
  for (const auto* want : {&without_names, &with_names}) {
    if (want == &with_names) tree.put("usr/share/hwdata/pci.ids", kPciIds);
    const std::vector<GpuInfo> gpus = read_drm_gpus(tree.root());
    ASSERT_EQ(gpus.size(), want->size());
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      EXPECT_TRUE(same_gpu(gpus[i], (*want)[i]))
          << i << ": " << base::dump_compact(serialize_gpu_info(gpus[i]));
    }
  }
  Tree bare;
  EXPECT_TRUE(read_drm_gpus(bare.root()).empty());
}

TEST(LinuxGpus, PciNames) {
  const struct {
    std::uint16_t vendor, device;
    std::optional<std::string> vendor_name, device_name;
  } cases[] = {
      {0x8086, 0x3e9b, "Intel Corporation", "CoffeeLake-H GT2 [UHD Graphics 630]"},
      {0x1002, 0x0210, "Advanced Micro Devices, Inc. [AMD/ATI]", std::nullopt},  // subsystem only
      {0x1002, 0x3e9b, "Advanced Micro Devices, Inc. [AMD/ATI]", std::nullopt},  // another vendor's
      {0xabcd, 0x0000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const PciNames names = lookup_pci_names(kPciIds, c.vendor, c.device);
    EXPECT_EQ(names.vendor, c.vendor_name) << c.vendor;
    EXPECT_EQ(names.device, c.device_name) << c.device;
  }
  // Truncated and malformed lines are skipped.
  const PciNames odd =
      lookup_pci_names("80\n8086\n\t3e\n\t3e9b\n\tzzzz  Z\n8086  I\n\t3e9b  G\n", 0x8086, 0x3e9b);
  EXPECT_EQ(odd.vendor, "I");
  EXPECT_EQ(odd.device, "G");
  // A vendor line right after a leading line feed, and one at the very start.
  EXPECT_EQ(lookup_pci_names("\n8086  I\n\t3e9b  G\n9999  Z\n", 0x8086, 0x3e9b).vendor, "I");
  EXPECT_EQ(lookup_pci_names("8086  I\n\t3e9b  G", 0x8086, 0x3e9b).device, "G");
}

TEST(LinuxStorage, MountTable) {
  const std::string_view mountinfo =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
      "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "31 22 0:28 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "40 27 8:17 / /mnt/my\\040disk rw,relatime shared:30 master:2 - ext4 /dev/sdb1 rw\n"
      "41 27 0:50 / /home/u/remote rw - nfs4 server:/export rw\n"
      "garbage line\n"
      "42 27 0:51 / /no/separator rw\n"
      "43 27 0:52 / /bad\\9escape rw - ext4 /dev/sdc rw";
  EXPECT_EQ(parse_mount_points(mountinfo),
            (std::vector<std::string>{"/", "/dev/shm", "/mnt/my disk", "/home/u/remote",
                                      "/bad\\9escape"}));
  EXPECT_TRUE(parse_mount_points("").empty());
}

TEST(LinuxStorage, VolumeForPath) {
  const std::vector<std::string> mounts = {"/", "/home", "/home/user/models", "/mnt/data",
                                           "/mnt/data"};
  const struct {
    const char* path;
    std::optional<std::size_t> volume;
  } cases[] = {
      {"/home/user/models/llm", 2}, {"/home/user/models", 2},
      {"/home/user/modelsx", 1},    {"/homework", 0},
      {"/mnt/data/x", 4},           {"/", 0},
      {"models", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_for_path(mounts, c.path), c.volume) << c.path;
  EXPECT_EQ(volume_for_path({}, "/x"), std::nullopt);
}

TEST(LinuxStorage, AsksOnlyTheVolumeHoldingTheFolder) {
  tavrix::testing::TempDir dir;
  fs::create_directories(dir / "vol/models");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "vol/models", dir / "elsewhere/link");
  const std::string vol = (dir / "vol").string();
  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

  std::vector<std::string> asked;
  std::map<std::string, std::optional<VolumeSpace>> spaces = {
      {"/", VolumeSpace{100 * kGiB, 40 * kGiB}},
      {vol, VolumeSpace{500 * kGiB, 200 * kGiB}},
      {"/mnt/empty", VolumeSpace{0, 0}},
      {"/mnt/broken", std::nullopt},
  };
  const VolumeSpaceFn space = [&](const fs::path& mount) {
    asked.push_back(mount.string());
    return spaces.at(mount.string());
  };
  const std::vector<std::string> mounts = {"/", "/mnt/dead-nfs", vol, "/mnt/empty", "/mnt/broken"};

  const struct {
    const char* what;
    fs::path path;
    std::uint64_t total;
    std::vector<std::string> asked;
  } cases[] = {
      {"the folder's own volume", dir / "vol/models", 500 * kGiB, {vol}},
      {"through a link", dir / "elsewhere/link", 500 * kGiB, {vol}},
      {"a folder not made yet", dir / "vol/missing/deeper", 500 * kGiB, {vol}},
      {"a relative path: the first volume", "no/such/models", 100 * kGiB, {"/"}},
      {"a volume without capacity: the first",
       "/mnt/empty/models",
       100 * kGiB,
       {"/mnt/empty", "/"}},
      {"an unreadable volume: the first", "/mnt/broken/models", 100 * kGiB, {"/mnt/broken", "/"}},
      {"a zero byte stops nothing", fs::path(vol + std::string("/a\0b", 4)), 500 * kGiB, {vol}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asked.clear();
    EXPECT_EQ(storage_space(c.path, mounts, space).total_bytes, c.total);
    EXPECT_EQ(asked, c.asked);
  }
  asked.clear();
  spaces["/"] = std::nullopt;
  EXPECT_EQ(storage_space("/mnt/broken/x", mounts, space).total_bytes, 0U);
  EXPECT_EQ(storage_space("/x", {}, space).total_bytes, 0U);
}

TEST(LinuxOsRelease, Versions) {
  const struct {
    const char* text;
    const char* version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nVERSION_ID=24.04\n", "24.04"},
      {"PRETTY_NAME=''\nVERSION_ID='3.19'\n", "3.19"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ OS\"\n", "Say \"hi\" \\ OS"},
      {"NAME=Only\n", "linux"},
      {"", "linux"},
  };
  for (const auto& c : cases) {
    Tree tree;
    tree.put("etc/os-release", c.text);
    EXPECT_EQ(read_os_version(tree.root()), c.version) << c.text;
  }
  Tree fallback;
  fallback.put("usr/lib/os-release", "PRETTY_NAME=Fallback OS\n");
  EXPECT_EQ(read_os_version(fallback.root()), "Fallback OS");
  Tree bare;
  EXPECT_EQ(read_os_version(bare.root()), "linux");
}

// A whole record from a fixture machine: a throttled laptop on battery with a graphics card.
TEST(DeviceDiagnostics, FromFixtureTree) {
  Tree tree;
  tree.put("proc/cpuinfo",
           "processor\t: 0\nvendor_id\t: AuthenticAMD\n"
           "model name\t:  AMD Ryzen 7 7840U w/ Radeon 780M Graphics \n"
           "flags\t\t: fpu sse sse2 ssse3 fma sse4_1 sse4_2 avx avx2 avx512f\n\n"
           "processor\t: 1\nmodel name\t: other\nflags\t\t: fpu\n");
  tree.put("proc/meminfo", "MemTotal:       16318540 kB\nMemAvailable:    8000000 kB\n");
  tree.put("proc/self/mountinfo",
           "21 27 0:20 / /proc rw - proc proc rw\n27 1 254:0 / / rw - ext4 /dev/vda rw\n");
  for (int cpu = 0; cpu < 4; ++cpu) {
    tree.put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list",
             cpu < 2 ? "0-1\n" : "2-3\n");
  }
  tree.put("etc/os-release", "PRETTY_NAME=\"Fixture Linux 1 (test)\"\n");
  tree.put("sys/class/power_supply/BAT0/type", "Battery\n");
  tree.put("sys/class/power_supply/BAT0/status", "Discharging\n");
  tree.put("sys/class/power_supply/BAT0/capacity", "85\n");
  tree.put("sys/class/power_supply/AC/type", "Mains\n");
  tree.put("sys/class/power_supply/AC/online", "0\n");
  tree.put("sys/class/thermal/cooling_device0/type", "Processor\n");
  tree.put("sys/class/thermal/cooling_device0/cur_state", "3\n");
  tree.put("sys/class/thermal/cooling_device0/max_state", "10\n");
  add_pci_card(tree, 0, "pci0000:00/0000:00:01.1/0000:03:00.0", "0x1002", "0x7480", "amdgpu");
  tree.put("sys/devices/pci0000:00/0000:00:01.1/0000:03:00.0/mem_info_vram_total", "8589934592\n");

  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
  const DiagnosticsEnv env{.root = tree.root(), .volume_space = [&](const fs::path& mount) {
                             EXPECT_EQ(mount, "/");
                             return VolumeSpace{953 * kGiB + kGiB / 3, 200 * kGiB + kGiB / 4};
                           }};
  const DeviceDiagnostics d = collect_device_diagnostics("/home/u/models", env);
  const std::string arch(build_arch());
  const base::OrderedJson doc = serialize_device_diagnostics(d);
  const base::OrderedJson expected = {
      {"os", "linux"},
      {"os_version", "Fixture Linux 1 (test)"},
      {"arch", arch},
      {"cpu_brand", "AMD Ryzen 7 7840U w/ Radeon 780M Graphics"},
      {"physical_cores", 2},
      {"logical_cores", d.logical_cores},  // from the running system, not the tree
      {"cpu_features", {"SSE4.2", "AVX", "AVX2", "FMA", "AVX-512"}},
      {"total_ram_mb", 15936},
      {"available_ram_mb", 7812},
      {"storage_path", "/home/u/models"},
      {"total_storage_gb", 953.3},
      {"available_storage_gb", 200.3},
      {"gpus",
       {{{"name", "AMD GPU [1002:7480]"},
         {"vendor", "AMD (0x1002)"},
         {"vram_mb", 8192},
         {"api", "DRM (amdgpu)"},
         {"discrete", true}}}},
      {"npu", "AMD Ryzen AI XDNA NPU"},
      {"supported_backends", {"CPU (SSE4.2/AVX/AVX2/FMA/AVX-512)", "NPU (AMD Ryzen AI XDNA NPU)"}},
      {"power_source", "Battery Power"},
      {"battery_percent", 85},
      {"thermal_state", "Throttled (CPU_Speed_Limit=70%)"},
      {"diagnostics_local_only", true},
      {"telemetry_opt_in", false},
  };
  EXPECT_EQ(base::dump_compact(doc), base::dump_compact(expected));

  // A bare tree: every fact falls back.
  Tree bare;
  const DeviceDiagnostics fallback =
      collect_device_diagnostics("models", {.root = bare.root(), .volume_space = statvfs_space});
  EXPECT_EQ(fallback.os_version, "linux");
  EXPECT_EQ(fallback.cpu_brand, "Generic CPU");
  EXPECT_EQ(fallback.cpu_features, std::vector<std::string>{arch + "-scalar"});
  EXPECT_EQ(fallback.supported_backends, std::vector<std::string>{"CPU (" + arch + "-scalar)"});
  EXPECT_EQ(fallback.total_storage_gb, 0.0);
  EXPECT_TRUE(fallback.gpus.empty());
  EXPECT_EQ(fallback.npu, std::nullopt);
  EXPECT_EQ(fallback.power_source, "Unknown");
  EXPECT_EQ(fallback.battery_percent, std::nullopt);
  EXPECT_EQ(fallback.thermal_state, "Nominal");
  EXPECT_GT(fallback.total_ram_mb, 0U);  // sysconf stands in for /proc/meminfo
}

TEST(DeviceDiagnostics, ThisMachine) {
  tavrix::testing::TempDir models;
  const DeviceDiagnostics d = brain::collect_device_diagnostics(models.path());
  EXPECT_EQ(d.os, "linux");
  EXPECT_EQ(d.arch, build_arch());
  EXPECT_NE(d.os_version, "");
  EXPECT_NE(d.cpu_brand, "");
  EXPECT_GE(d.logical_cores, d.physical_cores);
  ASSERT_FALSE(d.cpu_features.empty());
  EXPECT_EQ(d.supported_backends.front().rfind("CPU (", 0), 0U);
  EXPECT_GT(d.total_ram_mb, 0U);
  EXPECT_LE(d.available_ram_mb, d.total_ram_mb);
  EXPECT_EQ(d.storage_path, models.path().string());

  // The figures of the volume the folder is on.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(models.path().c_str(), &st), 0);
  EXPECT_EQ(d.total_storage_gb, gib_one_decimal(st.f_blocks * st.f_frsize));
  EXPECT_GT(d.total_storage_gb, 0.0);
  EXPECT_LE(d.available_storage_gb, d.total_storage_gb);

  const std::vector<std::string> sources = {"AC Power", "Battery Power", "Unknown"};
  EXPECT_NE(std::find(sources.begin(), sources.end(), d.power_source), sources.end());
  EXPECT_TRUE(d.thermal_state.starts_with("Nominal") || d.thermal_state.starts_with("Warm") ||
              d.thermal_state.starts_with("Throttled"))
      << d.thermal_state;
  EXPECT_TRUE(d.diagnostics_local_only);
  EXPECT_FALSE(d.telemetry_opt_in);
}

}  // namespace
}  // namespace tavrix::brain::detail
