#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/base/vendor.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/model_kind.hpp"

namespace tavrix::brain {

enum class SpeedProfile : std::uint8_t { Fast, Balanced, Advanced };
// "fast", "balanced", "advanced".
std::string_view speed_profile_name(SpeedProfile profile);

// How well a model fits this device's memory, best first.
enum class CompatibilityLevel : std::uint8_t { Optimal, Compatible, TightRam, InsufficientRam };
// "optimal", "compatible", "tight_ram", "insufficient_ram".
std::string_view compatibility_level_name(CompatibilityLevel level);

// Where a model's weights come from and under which terms.
struct ModelProvenance {
  std::string foundation_name;
  std::string architecture;
  std::string source_repo;  // the hub address of the repository
  std::string quantization;
  std::string tokenizer_vocab;
  std::string copyright_holder;
  std::string license;
  bool commercial_allowed = true;
  std::string redistribution_notes;

  bool operator==(const ModelProvenance&) const = default;
};

// One catalogue row. The fields from `installed` on describe this device; the catalogue gives
// their starting values and only the listing fills them in, in its own copy. Fields keep the
// order of the row's JSON form.
struct ModelCatalogEntry {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::string id;
  std::string name;
  std::string role_label;
  std::string version;
  ModelKind kind = ModelKind::Llm;
  SpeedProfile speed_profile = SpeedProfile::Fast;
  std::string filename;          // the plaintext weights file
  std::string package_filename;  // "<id>-<version>.tvm"
  std::string download_url;
  std::string cdn_manifest_url;  // shown, never fetched
  std::uint64_t download_bytes = 0;
  std::uint64_t storage_mb = 0;
  std::uint64_t estimated_ram_mb = 0;
  std::vector<std::string> supported_platforms;
  std::string license;
  bool commercial_allowed = true;
  std::optional<std::string> expected_sha256;  // lowercase hex of the published file
  std::string description;
  bool installed = false;
  bool encrypted_vault = false;
  std::string storage_status = "Not Installed";
  bool recommended = false;
  std::uint64_t actual_size_bytes = 0;
  bool active = false;
  CompatibilityLevel compatibility = CompatibilityLevel::Compatible;
  ModelProvenance provenance;

  bool operator==(const ModelCatalogEntry&) const = default;
};

// Where the built-in catalogue points.
struct CatalogSettings {
  // The model hub's host name; weights are fetched from
  // https://<hub_host>/<account>/<repository>/resolve/main/<filename>.
  std::string hub_host = "huggingface.co";
  // The vendor's web site origin; each row's manifest address is this + "/models/manifest.json".
  std::string vendor_website = std::string(base::kVendorWebsiteOrigin);
};

// The six built-in models in their fixed order: four language models (nano, core, smart,
// advanced) and two speech models (ears-lite, ears-pro). Builds new rows on every call.
std::vector<ModelCatalogEntry> builtin_model_catalog(const CatalogSettings& settings = {});

// Where the model manager takes its catalogue from; called afresh for every lookup. Tests give
// one whose addresses point at a loopback server.
using ModelCatalogSource = std::function<std::vector<ModelCatalogEntry>()>;

// The display name of a built-in id ("DOVRA TAVRIX NANO", ...); any other text is returned
// unchanged. Exact, case-sensitive match; the catalogue is not consulted.
std::string friendly_model_name(std::string_view model_id);

// Whether the row is the model recommended for a device of the profile's tier: speech models
// ears-pro on a workstation, else ears-lite; language models nano on ultra_compact, core on
// compact and balanced16_gb, core and advanced on a workstation.
bool is_recommended_for_hw(const ModelCatalogEntry& entry, const HardwareProfile& profile);

// The fit of a model needing `estimated_ram_mb` on a machine with `total_ram_mb`:
// insufficient_ram above total - 2048 (floored at 0), tight_ram above 45% of total, compatible
// above 1800 MB or on machines below 8192 MB, else optimal.
CompatibilityLevel compatibility_for_memory(std::uint64_t total_ram_mb,
                                            std::uint64_t estimated_ram_mb);

// The row as a JSON object with its 26 keys in declaration order, provenance nested with its 9.
base::OrderedJson serialize_model_catalog_entry(const ModelCatalogEntry& entry);

}  // namespace tavrix::brain
