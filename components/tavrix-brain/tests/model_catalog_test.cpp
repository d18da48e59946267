/*
 * Checks the built-in list of models and the functions that judge or present its rows. The tests
 * build fresh rows through builtin_model_catalog and compare fields, addresses and JSON with
 * literal values, so a change to the catalogue's data has to be matched here. Row position
 * matters: kIds fixes the order, and later tests pick rows by index. The last two tests feed
 * tables of hardware tiers and memory sizes to the recommendation and compatibility functions.
 */
#include "tavrix/brain/model_catalog.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tavrix/base/json.hpp"

namespace tavrix::brain {
namespace {

// Other tests address rows by position in this order: 0 is the nano row, 3 the advanced one, 4 the
// ears-lite one. An id inserted in the middle shifts those indexes.
const std::vector<std::string> kIds = {"dovra-tavrix-nano",      "dovra-tavrix-core",
                                       "dovra-tavrix-smart",     "dovra-tavrix-advanced",
                                       "dovra-tavrix-ears-lite", "dovra-tavrix-ears-pro"};

// Leaves the other profile fields at their defaults, so a recommendation that differs between
// cases can come from the tier alone.
HardwareProfile on_tier(DeviceTier tier) {
  HardwareProfile profile;
  profile.recommended_tier = tier;
  return profile;
}

TEST(ModelCatalog, SixRowsInOrderWithConsistentDerivedFields) {
  const auto rows = builtin_model_catalog();
  // Fatal on a mismatch, because the loop uses the row number to index kIds.
  ASSERT_EQ(rows.size(), kIds.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ModelCatalogEntry& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.id, kIds[i]);
    EXPECT_EQ(row.version, "1.0.0");
    EXPECT_EQ(row.package_filename, row.id + "-1.0.0.tvm");
    EXPECT_EQ(row.cdn_manifest_url, "https://brimvale.example/models/manifest.json");
    // The size in MiB, rounded to the nearest whole number: 77704715 / 1048576 is about 74.1, so
    // that row must say 74. The floating-point divisor keeps the fraction that llround needs.
    EXPECT_EQ(row.storage_mb,
              static_cast<std::uint64_t>(std::llround(row.download_bytes / 1048576.0)));
    // The repository address is the download address without its /resolve/main/<file> tail.
    EXPECT_EQ(row.provenance.source_repo + "/resolve/main/" + row.filename, row.download_url);
    EXPECT_EQ(row.provenance.license, row.license);
    // Fatal, since the next two lines dereference the optional.
    ASSERT_TRUE(row.expected_sha256);
    EXPECT_EQ(row.expected_sha256->size(), 64U);
    // Together with the length check this demands 64 lower-case hex digits; an upper-case digest
    // fails.
    EXPECT_EQ(row.expected_sha256->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(row.installed || row.encrypted_vault || row.active);
    EXPECT_EQ(row.storage_status, "Not Installed");
    EXPECT_EQ(row.actual_size_bytes, 0U);
    EXPECT_TRUE(row.commercial_allowed && row.provenance.commercial_allowed);
  }
}

TEST(ModelCatalog, AddressesFollowTheHubSetting) {
  const struct {
    std::size_t row;
    std::string url;
  } cases[] = {
      {0,
       "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/"
       "qwen2.5-0.5b-instruct-q4_k_m.gguf"},
      {3,
       "https://huggingface.co/bartowski/Qwen2.5-7B-Instruct-GGUF/resolve/main/"
       "Qwen2.5-7B-Instruct-Q4_K_M.gguf"},
      {5, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin"},
  };
  const auto rows = builtin_model_catalog();
  for (const auto& c : cases) EXPECT_EQ(rows[c.row].download_url, c.url);
  EXPECT_EQ(rows[3].provenance.copyright_holder,
            "Alibaba Cloud / Qwen Team (GGUF conversion by bartowski)");

  // hub_host is a bare host name that gets its https scheme from the catalogue, while
  // vendor_website brings its own scheme and has the manifest path appended. Model address, source
  // repository and manifest address must all follow these settings.
  const auto mirrored =
      builtin_model_catalog({.hub_host = "hub.mirror.test", .vendor_website = "https://v.test"});
  EXPECT_EQ(mirrored[4].download_url,
            "https://hub.mirror.test/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin");
  EXPECT_EQ(mirrored[4].provenance.source_repo, "https://hub.mirror.test/ggerganov/whisper.cpp");
  EXPECT_EQ(mirrored[4].cdn_manifest_url, "https://v.test/models/manifest.json");
}

TEST(ModelCatalog, EachCallBuildsIndependentRows) {
  auto first = builtin_model_catalog();
  const auto second = builtin_model_catalog();
  EXPECT_EQ(first, second);
  // Renames a row and drops the last one in this copy; a catalogue built afterwards must still
  // equal the untouched second one.
  first[0].name = "changed";
  first.pop_back();
  EXPECT_EQ(builtin_model_catalog(), second);
}

TEST(ModelCatalog, RowJsonHasEveryKeyInOrder) {
  const auto doc = serialize_model_catalog_entry(builtin_model_catalog()[4]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Comparing vectors makes the order count as well as the presence of each key, so a new field
  // must be added here at the place where it is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "role_label",
                                            "version",
                                            "kind",
                                            "speed_profile",
                                            "filename",
                                            "package_filename",
                                            "download_url",
                                            "cdn_manifest_url",
                                            "download_bytes",
                                            "storage_mb",
                                            "estimated_ram_mb",
                                            "supported_platforms",
                                            "license",
                                            "commercial_allowed",
                                            "expected_sha256",
                                            "description",
                                            "installed",
                                            "encrypted_vault",
                                            "storage_status",
                                            "recommended",
                                            "actual_size_bytes",
                                            "active",
                                            "compatibility",
                                            "provenance"}));
  EXPECT_EQ(doc["kind"], "whisper");
  EXPECT_EQ(doc["speed_profile"], "fast");
  EXPECT_EQ(doc["compatibility"], "optimal");
  EXPECT_EQ(doc["download_bytes"], 77704715U);
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The adjacent pieces join into one line, so this
  // also pins the key order inside provenance.
  EXPECT_EQ(base::dump_compact(doc["provenance"]),
            R"j({"foundation_name":"Whisper Tiny English (ggml-tiny.en)",)j"
            R"j("architecture":"Whisper Encoder-Decoder (4+4 layers, d_model 384)",)j"
            R"j("source_repo":"https://huggingface.co/ggerganov/whisper.cpp",)j"
            R"j("quantization":"GGML fp16",)j"
            R"j("tokenizer_vocab":"Whisper English BPE (51,864 tokens)",)j"
            R"j("copyright_holder":"OpenAI (GGML conversion by ggml-org)","license":"MIT",)j"
            R"j("commercial_allowed":true,"redistribution_notes":"MIT licensed model weights & )j"
            R"j(runtime; preserve OpenAI + ggml-org copyright notice."})j");
  auto unsealed = builtin_model_catalog()[0];
  unsealed.expected_sha256.reset();
  EXPECT_TRUE(serialize_model_catalog_entry(unsealed)["expected_sha256"].is_null());
}

TEST(ModelCatalog, FriendlyNames) {
  EXPECT_EQ(friendly_model_name("dovra-tavrix-ears-pro"), "DOVRA TAVRIX EARS PRO");
  EXPECT_EQ(friendly_model_name("dovra-tavrix-smart"), "DOVRA TAVRIX SMART");
  // Input already in upper case comes back with its hyphens, so the function does not simply turn
  // every hyphen into a space.
  EXPECT_EQ(friendly_model_name("DOVRA-TAVRIX-CORE"), "DOVRA-TAVRIX-CORE");
  EXPECT_EQ(friendly_model_name(""), "");
}

TEST(ModelCatalog, RecommendationByTier) {
  // Expected ids stand in catalogue order, because the loop below collects them while walking the
  // rows. The smart model appears for none of these tiers, and a workstation gets two chat-size
  // models plus the larger ears one.
  const struct {
    DeviceTier tier;
    std::vector<std::string> recommended;
  } cases[] = {
      {DeviceTier::UltraCompact, {"dovra-tavrix-nano", "dovra-tavrix-ears-lite"}},
      {DeviceTier::Compact, {"dovra-tavrix-core", "dovra-tavrix-ears-lite"}},
      {DeviceTier::Balanced16GB, {"dovra-tavrix-core", "dovra-tavrix-ears-lite"}},
      {DeviceTier::Workstation,
       {"dovra-tavrix-core", "dovra-tavrix-advanced", "dovra-tavrix-ears-pro"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& row : builtin_model_catalog()) {
      if (is_recommended_for_hw(row, on_tier(c.tier))) got.push_back(row.id);
    }
    EXPECT_EQ(got, c.recommended) << device_tier_name(c.tier);
  }
}

// Memory left for a model is the total minus a 2048 MB reserve, and a model that needs exactly
// what is left still fits, though tightly. Optimal has two edges here: 1800 MB is accepted where
// 1801 is not, and a total of 8191 MB gives only Compatible even for a 100 MB model, while 8192
// can give Optimal.
TEST(ModelCatalog, CompatibilityFromMemory) {
  using L = CompatibilityLevel;
  const struct {
    std::uint64_t total;
    std::uint64_t needed;
    L level;
  } cases[] = {
      {2000, 180, L::InsufficientRam},  // below the 2048 MB reserve: nothing fits
      {4096, 680, L::Compatible},      {4096, 5800, L::InsufficientRam},
      {8192, 1450, L::Optimal},        {8192, 5800, L::TightRam},
      {16384, 5800, L::Compatible},    {7848, 5800, L::TightRam},  // 5800 = 7848 - 2048
      {16384, 1800, L::Optimal},       {16384, 1801, L::Compatible},
      {8191, 100, L::Compatible},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatibility_for_memory(c.total, c.needed), c.level)
        << c.total << " MB for " << c.needed;
  }
}

}  // namespace
}  // namespace tavrix::brain
