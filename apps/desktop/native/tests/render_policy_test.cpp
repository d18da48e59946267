// Which machines get GPU compositing: those with a render node, told apart from display-only
// nodes and from machines with no DRI folder at all.
#include "render_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop {
namespace {

TEST(RenderPolicyTest, OnlyARenderNodeCountsAsAGpu) {
  const struct {
    const char* what;
    std::vector<const char*> entries;
    bool gpu;
  } cases[] = {
      {"no nodes", {}, false},
      {"display node only (a card without rendering)", {"card0", "by-path"}, false},
      {"a render node beside its card", {"card0", "renderD128"}, true},
      {"a second GPU's render node", {"card1", "renderD129"}, true},
      {"a name that only contains the word", {"not-renderD128"}, false},
  };
  for (const auto& c : cases) {
    const tavrix::testing::TempDir dri;
    for (const char* entry : c.entries) std::ofstream(dri.path() / entry).put('\0');
    EXPECT_EQ(gpu_render_node_present(dri.path()), c.gpu) << c.what;
  }
  const tavrix::testing::TempDir parent;
  EXPECT_FALSE(gpu_render_node_present(parent.path() / "missing")) << "no DRI folder";
  EXPECT_FALSE(gpu_render_node_present(parent.path() / "missing" / "renderD128"))
      << "a path below a missing folder";
}

}  // namespace
}  // namespace tavrix::desktop
