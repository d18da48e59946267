#pragma once

#include <filesystem>

namespace tavrix::desktop {

// Whether the machine has a GPU that can render: a render node (renderD*) under `dri_dir`.
// Without one, OpenGL is Mesa's software rasteriser, and a web view that composites through it
// spends seconds compiling shaders on the CPU before its first frame; WebKit's own CPU painting
// shows the same page in a fraction of that. A folder that cannot be read counts as no GPU.
bool gpu_render_node_present(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace tavrix::desktop
