// Where the core finds its folders, programs and ports.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "tavrix/core/core_config.hpp"
#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::core {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, since std::ofstream creates a file but not the folders
// above it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Each test works in its own temporary folder, builds only the parts of the tree it needs and
// repeats discover_config as the tree changes, so a different answer can be put down to the latest
// change.
class CoreConfigTest : public ::testing::Test {
 protected:
  // A development checkout: the sources' "components" and "binaries" beside them.
  fs::path make_checkout() {
    const fs::path root = dir_ / "checkout";
    fs::create_directories(root / "components");
    fs::create_directories(root / "binaries");
    fs::create_directories(root / "src/deep/inside");
    return root;
  }
  // An installed application: the program in app/bin, its resources in app/Resources.
  fs::path make_bundle() {
    const fs::path bundle = dir_ / "app";
    touch(bundle / "bin/tavrix-desktop");
    fs::create_directories(bundle / "Resources");
    return bundle;
  }
  // The environment overrides start unset, so only cwd and what lies on disk can alter the answer
  // until a test edits the result. The home folder and the program are named here whether or not
  // they exist; make_bundle has to run for the program to be there.
  DiscoveryInputs inputs_in(const fs::path& cwd) {
    return DiscoveryInputs{.current_dir = cwd,
                           .data_dir_env = std::nullopt,
                           .output_dir_env = std::nullopt,
                           .xdg_data_home = std::nullopt,
                           .home = dir_ / "home",
                           .program_path = dir_ / "app/bin/tavrix-desktop"};
  }

  tavrix::testing::TempDir dir_;
};

TEST_F(CoreConfigTest, ACheckoutGivesItsOwnBinariesAndModelsIndependently) {
  const fs::path root = make_checkout();
  // This lies three levels below the root, so the checkout is found only if the search climbs:
  // inside, deep, src, checkout.
  const fs::path cwd = root / "src/deep/inside";
  const fs::path data = dir_ / "home/.local/share/VedirAvadev";

  // binaries/ without llama.cpp, no models/llm: both from the data folder.
  CoreConfig config = discover_config(inputs_in(cwd));
  EXPECT_EQ(config.data_dir, data);
  EXPECT_EQ(config.binaries_dir, data / "binaries");
  EXPECT_EQ(config.models_dir, data / "models");
  EXPECT_EQ(config.output_dir, dir_ / "home/Documents/VedirAvadev");

  // Adding llama.cpp moves binaries_dir alone. models_dir stays in the data folder until
  // models/llm exists, so each of the two folders is decided by its own marker.
  fs::create_directories(root / "binaries/llama.cpp");
  config = discover_config(inputs_in(cwd));
  EXPECT_EQ(config.binaries_dir, root / "binaries");
  EXPECT_EQ(config.models_dir, data / "models");

  fs::create_directories(root / "models/llm");
  config = discover_config(inputs_in(cwd));
  EXPECT_EQ(config.models_dir, root / "models");

  // "binaries" alone does not make a project root: "components" must be there too.
  fs::remove_all(root / "components");
  // llama.cpp and models/llm are still on disk here, so losing "components" alone sends both
  // folders back to the data folder.
  config = discover_config(inputs_in(cwd));
  EXPECT_EQ(config.binaries_dir, data / "binaries");
  EXPECT_EQ(config.models_dir, data / "models");
}

TEST_F(CoreConfigTest, AnInstalledApplicationUsesItsResources) {
  const fs::path bundle = make_bundle();
  // fs::path compares element by element, so app/bin/../Resources and app/Resources are unequal
  // although they name the same folder. The expectations have to keep the "bin/.." spelling.
  const fs::path resources = bundle / "bin/../Resources";
  fs::create_directories(dir_ / "elsewhere");
  // Resources exists but holds no binaries yet, so the answer falls back to the data folder's
  // path, which is returned although nothing has created that folder.
  CoreConfig config = discover_config(inputs_in(dir_ / "elsewhere"));
  EXPECT_EQ(config.binaries_dir, dir_ / "home/.local/share/VedirAvadev/binaries");
  EXPECT_FALSE(config.mac_helper_path);

  // An empty binaries folder is enough here, whereas a checkout's must also contain llama.cpp
  // before it is chosen.
  fs::create_directories(bundle / "Resources/binaries");
  touch(bundle / "Resources/tavrix-mac-helper");
  config = discover_config(inputs_in(dir_ / "elsewhere"));
  EXPECT_EQ(config.binaries_dir, resources / "binaries");  // joined, never normalised
  EXPECT_EQ(config.mac_helper_path, resources / "tavrix-mac-helper");

  // A checkout's binaries win over the resources once they hold llama.cpp.
  const fs::path root = make_checkout();
  fs::create_directories(root / "binaries/llama.cpp");
  // The current folder is the root itself this time, so the search has to test its starting folder
  // and not just the parents.
  EXPECT_EQ(discover_config(inputs_in(root)).binaries_dir, root / "binaries");
}

TEST_F(CoreConfigTest, TheHelperIsTheFirstOfItsThreePlacesThatExists) {
  const fs::path root = make_checkout();
  make_bundle();
  const fs::path data = dir_ / "home/.local/share/VedirAvadev";
  EXPECT_FALSE(discover_config(inputs_in(root)).mac_helper_path);

  // The places are filled from weakest to strongest and none is emptied again, so each new answer
  // proves that the place just filled outranks the earlier ones: data folder, then Resources, then
  // the build folder.
  touch(data / "bin/tavrix-mac-helper");
  EXPECT_EQ(discover_config(inputs_in(root)).mac_helper_path, data / "bin/tavrix-mac-helper");
  touch(dir_ / "app/Resources/tavrix-mac-helper");
  EXPECT_EQ(discover_config(inputs_in(root)).mac_helper_path,
            dir_ / "app/bin/../Resources/tavrix-mac-helper");
  // Where this repository's build puts the helper, under the project root, comes first.
  EXPECT_TRUE(
      helper_build_path().string().ends_with("platforms/macos/tavrix-mac-helper/"
                                             "tavrix-mac-helper"));
  // This relies on helper_build_path() being relative: operator/ drops its left side when the
  // right side is absolute, and root would be lost.
  touch(root / helper_build_path());
  EXPECT_EQ(discover_config(inputs_in(root)).mac_helper_path, root / helper_build_path());
}

TEST_F(CoreConfigTest, AnInstalledProgramFindsWhatItRunsBesideItAfterEveryOtherPlace) {
  // cmake --install: prefix/bin/tavrix-desktop, and prefix/lib/tavrix holding the binaries
  // folder and the helper.
  make_bundle();
  // Removes the Resources folder that make_bundle made, leaving just app/bin/tavrix-desktop as an
  // installed prefix would have it.
  fs::remove_all(dir_ / "app/Resources");
  const fs::path installed = dir_ / "app/bin/../lib/tavrix";
  // The installed path is relative to the program's folder, so app/bin joined with it gives
  // app/bin/../lib/tavrix, again with the ".." kept.
  EXPECT_EQ(installed, dir_ / "app/bin" / installed_programs_path());
  fs::create_directories(installed / "binaries/llama.cpp");
  touch(installed / "tavrix-mac-helper");
  const fs::path data = dir_ / "home/.local/share/VedirAvadev";
  const fs::path root = make_checkout();
  fs::create_directories(dir_ / "elsewhere");

  struct Case {
    const char* label;
    std::function<void()> arrange;  // adds to what the cases before it made
    fs::path cwd;
    fs::path binaries;
    fs::path helper;
  };
  // The order of the cases matters, because every arrangement stays in place for the next. They
  // climb from the weakest place to the strongest: lib/tavrix, the data folder, the resources,
  // then the checkout. The second case shows that a checkout whose binaries folder lacks llama.cpp
  // is passed over.
  const std::vector<Case> cases = {
      {"nothing else", [] {}, dir_ / "elsewhere", installed / "binaries",
       installed / "tavrix-mac-helper"},
      {"a checkout without its programs", [] {}, root, installed / "binaries",
       installed / "tavrix-mac-helper"},
      {"the data folder's own",
       [&] {
         // Existing is enough for this folder to win, even though it is empty and the installed
         // one holds llama.cpp.
         fs::create_directories(data / "binaries");
         touch(data / "bin/tavrix-mac-helper");
       },
       dir_ / "elsewhere", data / "binaries", data / "bin/tavrix-mac-helper"},
      {"the resources",
       [&] {
         fs::create_directories(dir_ / "app/Resources/binaries");
         touch(dir_ / "app/Resources/tavrix-mac-helper");
       },
       dir_ / "elsewhere", dir_ / "app/bin/../Resources/binaries",
       dir_ / "app/bin/../Resources/tavrix-mac-helper"},
      {"a checkout with its programs",
       [&] {
         // The checkout counts only when the search starts inside it, so this case also moves cwd
         // to root.
         fs::create_directories(root / "binaries/llama.cpp");
         touch(root / helper_build_path());
       },
       root, root / "binaries", root / helper_build_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    const CoreConfig config = discover_config(inputs_in(c.cwd));
    EXPECT_EQ(config.binaries_dir, c.binaries);
    EXPECT_EQ(config.mac_helper_path, c.helper);
  }
}

TEST_F(CoreConfigTest, TheDataFolderFollowsTheEnvironmentThenXdgThenHome) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryInputs&)> arrange;
    fs::path data;
    fs::path output;
  };
  fs::create_directories(dir_ / "cwd");
  // Each case edits a fresh set of inputs, so unlike the installed-program cases these can be
  // reordered. A relative TAVRIX_DATA_DIR is taken as written, while a relative XDG_DATA_HOME is
  // skipped in favour of home. With no home, the data folder starts at "." but the output folder
  // starts at the current folder.
  const std::vector<Case> cases = {
      {"TAVRIX_DATA_DIR relative", [](DiscoveryInputs& in) { in.data_dir_env = "rel/data"; },
       "rel/data", dir_ / "home/Documents/VedirAvadev"},
      {"TAVRIX_DATA_DIR empty", [](DiscoveryInputs& in) { in.data_dir_env = ""; }, "",
       dir_ / "home/Documents/VedirAvadev"},
      {"XDG_DATA_HOME absolute", [](DiscoveryInputs& in) { in.xdg_data_home = "/xdg/share"; },
       "/xdg/share/VedirAvadev", dir_ / "home/Documents/VedirAvadev"},
      {"XDG_DATA_HOME relative is ignored",
       [](DiscoveryInputs& in) { in.xdg_data_home = "xdg/share"; },
       dir_ / "home/.local/share/VedirAvadev", dir_ / "home/Documents/VedirAvadev"},
      {"XDG_DATA_HOME empty is ignored", [](DiscoveryInputs& in) { in.xdg_data_home = ""; },
       dir_ / "home/.local/share/VedirAvadev", dir_ / "home/Documents/VedirAvadev"},
      {"TAVRIX_OUTPUT_DIR", [](DiscoveryInputs& in) { in.output_dir_env = "out here"; },
       dir_ / "home/.local/share/VedirAvadev", "out here"},
      {"no home", [](DiscoveryInputs& in) { in.home.reset(); }, "./VedirAvadev",
       dir_ / "cwd/output/VedirAvadev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryInputs inputs = inputs_in(dir_ / "cwd");
    c.arrange(inputs);
    const CoreConfig config = discover_config(inputs);
    EXPECT_EQ(config.data_dir, c.data);
    EXPECT_EQ(config.output_dir, c.output);
    EXPECT_EQ(config.binaries_dir, c.data / "binaries");
    EXPECT_EQ(config.models_dir, c.data / "models");
    // The ports are the same in every case, so none of the folder inputs may influence them.
    EXPECT_EQ(config.runtime_port, 11435);
    EXPECT_EQ(config.connect_port, 0);
    EXPECT_FALSE(config.test_seam);
  }

  // An unreadable current folder counts as ".".
  DiscoveryInputs inputs = inputs_in(dir_ / "cwd");
  inputs.current_dir.reset();
  inputs.home.reset();
  EXPECT_EQ(discover_config(inputs).output_dir, "./output/VedirAvadev");
}

TEST_F(CoreConfigTest, TheProcessFactsComeFromTheEnvironmentAndTheProgram) {
  // The variables must stay set to the end of the test, because discover_default() reads the
  // environment again after from_process() has done so.
  const tavrix::testing::ScopedEnv data("TAVRIX_DATA_DIR", (dir_ / "from-env").string());
  const tavrix::testing::ScopedEnv output("TAVRIX_OUTPUT_DIR", "");
  const tavrix::testing::ScopedEnv home("HOME", "");  // empty: the user database's folder
  const DiscoveryInputs inputs = DiscoveryInputs::from_process();
  EXPECT_EQ(inputs.data_dir_env, (dir_ / "from-env").string());
  EXPECT_EQ(inputs.output_dir_env, "");
  EXPECT_TRUE(inputs.home);
  // An assertion that stops the test, since the next check dereferences the optional.
  ASSERT_TRUE(inputs.program_path);
  // This is the name of the test's own executable, so renaming the build target means changing it
  // here too.
  EXPECT_EQ(inputs.program_path->filename(), "tavrix_core_core_config_test");
  EXPECT_EQ(inputs.current_dir, fs::current_path());

  // Checks the whole path from environment to configuration. binaries_dir and models_dir are not
  // compared, as they could vary with the folder the test is started from.
  const CoreConfig config = CoreConfig::discover_default();
  EXPECT_EQ(config.data_dir, dir_ / "from-env");
  EXPECT_EQ(config.output_dir, "");
  EXPECT_EQ(config.runtime_port, 11435);
  EXPECT_EQ(config.connect_port, 0);
}

}  // namespace
}  // namespace tavrix::core
