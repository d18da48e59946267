#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/base/vendor.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/runtime_status.hpp"
#include "tavrix/connect/connect_status.hpp"
#include "tavrix/ears/records.hpp"
#include "tavrix/hands/os_capabilities.hpp"
#include "tavrix/memory/records.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::core {

inline constexpr std::string_view kBrand = "DOVRA TAVRIX";
inline constexpr std::string_view kOwner = "BRIMVALE PRIVATE LIMITED";

// The whole system at a glance, as the interface shows it. A plain value that owns copies of
// everything in it; built afresh on each request and never kept.
struct CoreSnapshot {
  std::string brand{kBrand};
  std::string owner{kOwner};
  std::string website{base::kVendorWebsiteOrigin};
  base::OperatingMode operating_mode = base::OperatingMode::Offline;
  bool active_awake = true;
  brain::HardwareProfile hardware{};
  brain::RuntimeStatus brain{};
  ears::EarsStatus ears{};
  voice::VoiceConfig voice{};
  memory::MemoryStats memory{};
  connect::ConnectStatus connect{};
  hands::OsCapabilities os_capabilities{};
  bool audit_chain_valid = true;
  std::uint64_t audit_entries_count = 0;
};

// The snapshot as one JSON object with its fourteen keys in field order; the mode by its name,
// the nested records in their own JSON forms.
base::OrderedJson serialize_core_snapshot(const CoreSnapshot& snapshot);

}  // namespace tavrix::core
