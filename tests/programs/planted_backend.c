/* A library planted where a program might look for ggml backends (a Downloads folder, an
 * unpacked archive): loaded into a process, its constructor appends the process's program path
 * to "planted-ran" beside the library, whatever else the process does with it. Built without
 * sanitizers, so any program can load it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_ran(void) {
  Dl_info info;
  if (dladdr((void*)&planted_ran, &info) == 0 || info.dli_fname == NULL) return;
  char marker[4096];
  const char* slash = strrchr(info.dli_fname, '/');
  const size_t folder = slash == NULL ? 0 : (size_t)(slash - info.dli_fname) + 1;
  static const char kName[] = "planted-ran";
  if (folder + sizeof kName > sizeof marker) return;
  memcpy(marker, info.dli_fname, folder);
  memcpy(marker + folder, kName, sizeof kName);
  const int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4096];
  ssize_t length = readlink("/proc/self/exe", line, sizeof line - 1);
  if (length < 0) length = 0;
  line[length] = '\n';
  (void)write(fd, line, (size_t)length + 1);
  close(fd);
}
