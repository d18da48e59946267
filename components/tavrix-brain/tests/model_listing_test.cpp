// What the listing makes of the files on disk, and the paths it looks at.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "brain_test_support.hpp"
#include "model_library_support.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::Library;

// Sets just the memory and the tier, independently of each other, so a test can pair a tier with
// an amount of memory that does not match it.
HardwareProfile machine(std::uint64_t total_ram_mb, DeviceTier tier) {
  HardwareProfile profile;
  profile.total_ram_mb = total_ram_mb;
  profile.recommended_tier = tier;
  return profile;
}

// The result refers into the vector, so the listing must be kept in a variable for as long as the
// row is used. An unknown id throws, which fails the test at once.
const ModelCatalogEntry& row(const std::vector<ModelCatalogEntry>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no row");
}

TEST(ModelPaths, FollowKindAndPackagePresence) {
  Library library;
  const ModelManager& m = *library.manager;
  const fs::path root = library.dir / "models";
  EXPECT_EQ(library.plaintext("dovra-tavrix-ears-pro"), root / "whisper" / "ggml-base.en.bin");
  EXPECT_EQ(library.plaintext("dovra-tavrix-advanced"),
            root / "llm" / "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  // The inner dot of "ggml-tiny.en" survives in the name of a partial download; the name then ends
  // in ".download.tmp".
  EXPECT_EQ(library.partial("dovra-tavrix-ears-lite"),
            root / "whisper" / "ggml-tiny.en.download.tmp");
  EXPECT_EQ(library.partial("dovra-tavrix-nano"),
            root / "llm" / "qwen2.5-0.5b-instruct-q4_k_m.download.tmp");
  // The test creates none of these folders itself; setting up the library has to be enough.
  for (const char* folder : {"llm", "whisper", "tts", "vault", "vault/keys", "runtime"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  EXPECT_EQ(testing::mode_of(root / "vault" / "keys"), 0700U);
  EXPECT_EQ(testing::mode_of(root / "runtime"), 0700U);

  const ModelCatalogEntry core = library.entry("dovra-tavrix-core");
  // With neither file present the answer is still a path, the plaintext one.
  EXPECT_EQ(m.model_path(core), m.plaintext_path(core));
  // Anything at the package path wins: an empty file, or a folder.
  testing::write_bytes(m.package_path(core), {});
  // Choosing the path depends on presence alone, so even an empty package wins. The listing is
  // stricter and also looks at the size, as the cases in the next test show.
  EXPECT_EQ(m.model_path(core), m.package_path(core));
  fs::remove(m.package_path(core));
  fs::create_directory(m.package_path(core));
  EXPECT_EQ(m.model_path(core), m.package_path(core));
}

// Each case puts files in place and checks the row of the served model. A file counts as installed
// from 1025 bytes on; 1024 bytes are still "Not Installed" with size 0. The contents are filler,
// since the listing reports these files as installed without their being real models.
TEST(ModelListing, FilesOnDisk) {
  const std::string sealed = "Encrypted Vault (restricted_local_keystore)";
  const std::string unsealed = "Local Unsealed Weights (Seal Recommended)";
  const struct Case {
    const char* name;
    std::function<void(const Library&)> setup;
    bool installed;
    bool encrypted;
    std::uint64_t size;
    std::string status;
  } cases[] = {
      {"nothing", [](const Library&) {}, false, false, 0, "Not Installed"},
      {"plaintext of 2 MiB",
       [](const Library& l) { testing::write_bytes(l.plaintext(), base::Bytes(2 * 1048576)); },
       true, false, 2 * 1048576, unsealed},
      {"plaintext of 1024 bytes",
       [](const Library& l) { testing::write_bytes(l.plaintext(), base::Bytes(1024)); }, false,
       false, 0, "Not Installed"},
      {"package of 1025 bytes",
       [](const Library& l) { testing::write_bytes(l.package(), base::Bytes(1025)); }, true, true,
       1025, sealed},
      {"package of 1024 bytes hides a plaintext",
       [](const Library& l) {
         // The package is looked at first and is too small to count, yet there is no fall back to
         // the plaintext of 4096 bytes, which would be large enough by itself.
         testing::write_bytes(l.package(), base::Bytes(1024));
         testing::write_bytes(l.plaintext(), base::Bytes(4096));
       },
       false, false, 0, "Not Installed"},
      {"folder at the package path hides a plaintext",
       [](const Library& l) {
         fs::create_directory(l.package());
         testing::write_bytes(l.plaintext(), base::Bytes(4096));
       },
       false, false, 0, "Not Installed"},
      {"dangling link at the package path",
       [](const Library& l) {
         // The link's target does not exist, so the package counts as absent and, unlike with the
         // folder above, the plaintext is reported.
         fs::create_symlink(l.dir / "gone", l.package());
         testing::write_bytes(l.plaintext(), base::Bytes(4096));
       },
       true, false, 4096, unsealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case keeps the files of one case from hiding or completing those of
    // the next.
    Library library;
    c.setup(library);
    const auto rows = library.manager->list_model_catalog(machine(16384, DeviceTier::Balanced16GB));
    const ModelCatalogEntry& nano = row(rows, "dovra-tavrix-nano");
    EXPECT_EQ(nano.installed, c.installed);
    EXPECT_EQ(nano.encrypted_vault, c.encrypted);
    EXPECT_EQ(nano.actual_size_bytes, c.size);
    EXPECT_EQ(nano.storage_status, c.status);
  }
}

TEST(ModelListing, SelectionFitAndRecommendation) {
  Library library;
  // The tier says 16 GB while the memory is 8192 MB, which shows what each one decides: the fit of
  // the advanced model follows the memory and is tight, while the recommendation follows the tier
  // and goes to the core model.
  auto rows = library.manager->list_model_catalog(machine(8192, DeviceTier::Balanced16GB));
  ASSERT_EQ(rows.size(), 6U);
  std::vector<std::string> active;
  for (const auto& r : rows) {
    if (r.active) active.push_back(r.id);
  }
  // Before anything is selected, one language model and one speech model are active.
  EXPECT_EQ(active, (std::vector<std::string>{"dovra-tavrix-core", "dovra-tavrix-ears-lite"}));
  EXPECT_EQ(row(rows, "dovra-tavrix-advanced").compatibility, CompatibilityLevel::TightRam);
  EXPECT_EQ(row(rows, "dovra-tavrix-smart").compatibility, CompatibilityLevel::Optimal);
  EXPECT_TRUE(row(rows, "dovra-tavrix-core").recommended);
  EXPECT_FALSE(row(rows, "dovra-tavrix-advanced").recommended);

  // The two selections are separate: choosing a language model replaces the core model and leaves
  // the speech choice to the second call.
  library.manager->set_active_llm_model("dovra-tavrix-smart");
  library.manager->set_active_whisper_model("dovra-tavrix-ears-pro");
  rows = library.manager->list_model_catalog(machine(24000, DeviceTier::Workstation));
  EXPECT_TRUE(row(rows, "dovra-tavrix-smart").active);
  EXPECT_FALSE(row(rows, "dovra-tavrix-core").active);
  EXPECT_TRUE(row(rows, "dovra-tavrix-ears-pro").active &&
              row(rows, "dovra-tavrix-ears-pro").recommended);
  // The recommendation does not follow the selection: the smart model is active here, but the
  // workstation tier recommends the advanced one. With 24000 MB its fit rises from tight to
  // compatible.
  EXPECT_TRUE(row(rows, "dovra-tavrix-advanced").recommended);
  EXPECT_EQ(row(rows, "dovra-tavrix-advanced").compatibility, CompatibilityLevel::Compatible);
}

}  // namespace
}  // namespace tavrix::brain
