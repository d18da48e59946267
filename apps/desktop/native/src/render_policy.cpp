/*
 * Looks for a GPU render node and, without one, sets variables that turn OpenGL off.
 */
#include "render_policy.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavrix::desktop {

bool gpu_render_node_present(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A card node such as "card0" alone does not count.
    if (name.starts_with("renderD")) return true;
  }
  return false;
}

// The final 0 makes setenv keep an existing value.
void keep_off_software_gl(bool gpu) {
  if (gpu) return;
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace tavrix::desktop
