#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "fake_desktop_layer.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/recording_process_runner.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLimitation{std::string(kAccessibilityLimitation)};

class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    layer_->entries = {{"b.desktop", "beta", {}, {}},
                       {"z.desktop", "Zed", {}, {}},
                       {"a.desktop", "Alpha", {}, {}},
                       {"a2.desktop", "Alpha", {}, {}}};
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }

  DeviceHands hands(std::optional<fs::path> helper,
                    std::shared_ptr<base::ProcessRunner> runner = base::system_process_runner()) {
    return {dir_ / "out", std::move(helper), {.desktop = layer_, .runner = std::move(runner)}};
  }

  // A stand-in helper: a script that prints `output` and exits with `status`.
  fs::path stand_in(std::string_view output, int status) {
    const fs::path path = dir_ / ("helper-" + std::to_string(++stand_ins_));
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' '" << output << "'\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeDesktopLayer> layer_ = std::make_shared<FakeDesktopLayer>();
  int stand_ins_ = 0;
};

TEST_F(CapabilitiesTest, RealHelperOnADisplayWithXtestIsTrusted) {
  tavrix::testing::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const DeviceHands trusted = hands(fs::path(TAVRIX_MAC_HELPER));
  const OsCapabilities report = trusted.inspect_os_capabilities();
  EXPECT_EQ(report.platform, "linux");
  EXPECT_TRUE(report.accessibility_trusted);
  EXPECT_EQ(report.installed_apps_detected, (std::vector<std::string>{"Alpha", "Zed", "beta"}));
  EXPECT_TRUE(report.mac_helper_available);
  EXPECT_TRUE(report.limitations.empty());
  EXPECT_EQ(trusted.request_accessibility(), true);
  EXPECT_EQ(base::dump_compact(os_capabilities_to_json(report)),
            R"({"platform":"linux","accessibility_trusted":true,)"
            R"("installed_apps_detected":["Alpha","Zed","beta"],"mac_helper_available":true,)"
            R"("limitations":[]})");
}

TEST_F(CapabilitiesTest, RealHelperWithoutADisplayIsNotTrusted) {
  const DeviceHands untrusted = hands(fs::path(TAVRIX_MAC_HELPER));
  const OsCapabilities report = untrusted.inspect_os_capabilities();
  EXPECT_TRUE(report.mac_helper_available);
  EXPECT_FALSE(report.accessibility_trusted);
  EXPECT_EQ(report.limitations, kLimitation);
  EXPECT_EQ(untrusted.request_accessibility(), false);
}

TEST_F(CapabilitiesTest, NoHelperStartsNothing) {
  for (const std::optional<fs::path>& helper :
       {std::optional<fs::path>(), std::optional<fs::path>(dir_ / "not-there")}) {
    auto runner = std::make_shared<testing::RecordingProcessRunner>();
    const DeviceHands without = hands(helper, runner);
    const OsCapabilities report = without.inspect_os_capabilities();
    EXPECT_FALSE(report.mac_helper_available);
    EXPECT_FALSE(report.accessibility_trusted);
    EXPECT_EQ(report.limitations, kLimitation);
    EXPECT_EQ(without.request_accessibility(), false);
    EXPECT_TRUE(runner->calls().empty());
  }
}

// The report needs a clean exit and exactly "true"; the request reads the answer alone.
TEST_F(CapabilitiesTest, StandInAnswers) {
  struct Case {
    std::string output;
    int status;
    bool report;
    bool request;
  };
  const std::vector<Case> cases{
      {"true\n", 0, true, true},      {"  true \n", 0, true, true}, {"true", 1, false, true},
      {"TRUE\n", 0, false, false},    {"yes\n", 0, false, false},   {"", 0, false, false},
      {"true true", 0, false, false},
  };
  for (const Case& c : cases) {
    const DeviceHands with = hands(stand_in(c.output, c.status));
    const OsCapabilities report = with.inspect_os_capabilities();
    EXPECT_TRUE(report.mac_helper_available);
    EXPECT_EQ(report.accessibility_trusted, c.report) << "'" << c.output << "' " << c.status;
    EXPECT_EQ(report.limitations.empty(), c.report);
    EXPECT_EQ(with.request_accessibility(), c.request) << "'" << c.output << "' " << c.status;
  }
}

// The request is rejected with the operating system's own text for the failed start.
TEST_F(CapabilitiesTest, HelperThatCannotStart) {
  struct Case {
    std::string name;
    fs::perms perms;
    std::string content;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"no run bit", fs::perms::owner_read | fs::perms::owner_write, "#!/bin/sh\necho true\n",
       "Permission denied (os error 13)"},
      {"not a program", fs::perms::owner_all,
       "\x7f"
       "ELF garbage",
       "Exec format error (os error 8)"},
      {"a folder", fs::perms::owner_all, "", "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path helper = dir_ / ("helper-" + std::to_string(&c - cases.data()));
    if (c.name == "a folder") {
      fs::create_directory(helper);
    } else {
      std::ofstream(helper) << c.content;
    }
    fs::permissions(helper, c.perms);
    const DeviceHands broken = hands(helper);
    EXPECT_FALSE(broken.inspect_os_capabilities().accessibility_trusted);
    auto requested = broken.request_accessibility();
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().kind(), HandsErrorKind::Io);
    EXPECT_EQ(requested.error().detail(), c.detail);
  }
}

}  // namespace
}  // namespace tavrix::hands
