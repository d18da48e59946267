/* Loads ggml's backends the way a program built with dynamically loaded backends does at its
 * start (llama-server built for any CPU): libggml.so, found on the library path, searches the
 * program's folder, the current folder and GGML_BACKEND_PATH (ggml_backend_load_all), then the
 * program exits 0. Stands in for such a build where this machine has the other one. Built
 * without sanitizers, like the programs it stands in for. */
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
  void* ggml = dlopen("libggml.so", RTLD_NOW | RTLD_LOCAL);
  if (ggml == NULL) {
    fprintf(stderr, "ggml_loader: %s\n", dlerror());
    return 2;
  }
  void (*load_all)(void) = (void (*)(void))dlsym(ggml, "ggml_backend_load_all");
  if (load_all == NULL) {
    fprintf(stderr, "ggml_loader: %s\n", dlerror());
    return 3;
  }
  load_all();
  return 0;
}
