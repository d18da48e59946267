// What the operating system allows, as the snapshot reports it and the accessibility request
// answers it, with stand-in helper programs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core_test_support.hpp"

namespace tavrix::core::testing {
namespace {

namespace fs = std::filesystem;

// Writes a small shell script as the helper and points the configuration at it. Install it before
// build(), because the core takes the path at construction.
class AccessibilityTest : public CoreTest {
 protected:
  // A helper that prints `output` and exits with `status`.
  void install_helper(const std::string& output, int status, mode_t mode = 0755) {
    const fs::path helper = dir_ / "helper";
    // The output becomes printf's format string, so a backslash and n in a case turn into a real
    // newline when the script runs.
    std::ofstream(helper) << "#!/bin/sh\nprintf '" << output << "'\nexit " << status << "\n";
    ::chmod(helper.c_str(), mode);
    config_.mac_helper_path = helper;
  }
};

TEST_F(AccessibilityTest, TheSnapshotAndTheRequestReadTheHelpersAnswer) {
  struct Case {
    std::string output;
    int status;
    bool report_trusted;
    bool request_trusted;
  };
  // Blanks around the answer are dropped, but the word must be exactly "true". The third case
  // separates the two readers: with exit status 1 the snapshot reports no trust, while the request
  // still takes the printed answer.
  for (const Case& c : {Case{"true\\n", 0, true, true}, Case{"  true \\n", 0, true, true},
                        Case{"true", 1, false, true}, Case{"TRUE", 0, false, false},
                        Case{"yes", 0, false, false}}) {
    SCOPED_TRACE(c.output + " / " + std::to_string(c.status));
    install_helper(c.output, c.status);
    auto core = build();
    ASSERT_TRUE(core);
    const hands::OsCapabilities report = core->build_snapshot().value().os_capabilities;
    EXPECT_EQ(report.platform, "linux");
    EXPECT_TRUE(report.mac_helper_available);
    EXPECT_EQ(report.accessibility_trusted, c.report_trusted);
    // A limitation is listed exactly when trust is not reported.
    EXPECT_EQ(report.limitations.empty(), c.report_trusted);
    EXPECT_EQ(core->request_macos_accessibility(), c.request_trusted);
  }
}

TEST_F(AccessibilityTest, WithoutAHelperNothingStartsAndAnUnstartableOneIsAnError) {
  auto core = build();
  ASSERT_TRUE(core);
  // Having no helper is an ordinary false, not an error.
  EXPECT_EQ(core->request_macos_accessibility(), false);
  const hands::OsCapabilities report = core->build_snapshot().value().os_capabilities;
  EXPECT_FALSE(report.mac_helper_available);
  EXPECT_EQ(report.limitations,
            std::vector<std::string>{std::string(hands::kAccessibilityLimitation)});

  // Without an execute bit the start fails with error 13, yet the core itself still builds.
  install_helper("true", 0, 0644);  // present but not executable
  auto unstartable = build();
  ASSERT_TRUE(unstartable);
  const auto answer = unstartable->request_macos_accessibility();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Permission denied (os error 13)");
  // The snapshot turns the same failure into "not trusted" instead of failing as a whole.
  EXPECT_FALSE(unstartable->build_snapshot().value().os_capabilities.accessibility_trusted);
}

}  // namespace
}  // namespace tavrix::core::testing
