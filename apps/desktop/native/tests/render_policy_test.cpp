// Which machines get GPU compositing: those with a render node, told apart from display-only
// nodes and from machines with no DRI folder at all; and what the others set before GTK starts.
#include "render_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop {
namespace {

// The nodes here are ordinary one-byte files, so the answer rests on the entry's name and not on
// its being a device. "renderD129" without a "renderD128" still counts, while "not-renderD128"
// shows that the name must begin with the word.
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
    // The temporary stream closes at the end of the statement, so the entry is on disk before the
    // folder is examined.
    for (const char* entry : c.entries) std::ofstream(dri.path() / entry).put('\0');
    EXPECT_EQ(gpu_render_node_present(dri.path()), c.gpu) << c.what;
  }
  // The parent exists and its child does not, so these calls must turn a failed folder lookup into
  // false; an exception would fail the test.
  const tavrix::testing::TempDir parent;
  EXPECT_FALSE(gpu_render_node_present(parent.path() / "missing")) << "no DRI folder";
  EXPECT_FALSE(gpu_render_node_present(parent.path() / "missing" / "renderD128"))
      << "a path below a missing folder";
}

// The marker keeps an unset variable apart from one set to an empty text, and avoids building a
// string from a null pointer.
std::string env_or_absent(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(absent)";
}

// Each variable is decided on its own: with "0" already in the second and nothing in the first,
// the first becomes "disable" and the second stays "0".
TEST(RenderPolicyTest, WithoutAGpuGtkAndWebKitStayOffOpenGlUnlessTheUserSaidOtherwise) {
  const struct {
    const char* what;
    bool gpu;
    const char* gdk_before;
    const char* dmabuf_before;
    const char* gdk_after;
    const char* dmabuf_after;
  } cases[] = {
      {"no GPU, nothing set", false, nullptr, nullptr, "disable", "1"},
      {"no GPU, the user's own choices", false, "always", "0", "always", "0"},
      {"no GPU, one of them set", false, nullptr, "0", "disable", "0"},
      {"a GPU: untouched", true, nullptr, nullptr, "(absent)", "(absent)"},
      {"a GPU with the user's choice", true, "software-draw", nullptr, "software-draw", "(absent)"},
  };
  for (const auto& c : cases) {
    const auto value = [](const char* text) {
      return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    };
    // Both guards last until the end of the row, so the checks read what the call left behind and
    // the next row starts from its own values.
    const tavrix::testing::ScopedEnv gdk("GDK_GL", value(c.gdk_before));
    const tavrix::testing::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER",
                                            value(c.dmabuf_before));
    keep_off_software_gl(c.gpu);
    EXPECT_EQ(env_or_absent("GDK_GL"), c.gdk_after) << c.what;
    EXPECT_EQ(env_or_absent("WEBKIT_DISABLE_DMABUF_RENDERER"), c.dmabuf_after) << c.what;
  }
}

}  // namespace
}  // namespace tavrix::desktop
