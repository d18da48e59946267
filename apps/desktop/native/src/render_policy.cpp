#include "render_policy.hpp"

#include <string>
#include <system_error>

namespace tavrix::desktop {

bool gpu_render_node_present(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace tavrix::desktop
