#pragma once

#include <filesystem>

namespace tavrix::desktop {

// Painting on a machine without a GPU. There, OpenGL is Mesa's software rasteriser: a web view
// that composites through it spends seconds compiling shaders on the CPU before its first frame
// and keeps several cores busy while anything on the page moves, and merely opening it loads
// the driver and LLVM. WebKit's own CPU painting shows the same page in a fraction of that.

// Whether the machine has a GPU that can render: a render node (renderD*) under `dri_dir`. A
// folder that cannot be read counts as no GPU.
bool gpu_render_node_present(const std::filesystem::path& dri_dir = "/dev/dri");

// Without a GPU, keeps GTK and WebKit's window side away from OpenGL through the variables they
// read when they start (so this runs before GTK is initialised, while no other thread reads the
// environment): GDK_GL=disable and WEBKIT_DISABLE_DMABUF_RENDERER=1. A value already set, by
// the user or a test, wins. With a GPU nothing changes.
void keep_off_software_gl(bool gpu);

}  // namespace tavrix::desktop
