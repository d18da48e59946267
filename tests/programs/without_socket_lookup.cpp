// Runs a program in a sandbox without the kernel's socket lookup (NETLINK_SOCK_DIAG), as some
// containers are: without_socket_lookup PROGRAM ARGS...
#include <unistd.h>

#include <cstdio>

#include "tavrix/testing/no_socket_lookup.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: without_socket_lookup PROGRAM ARGS...\n", stderr);
    return 2;
  }
  if (const std::string refused = tavrix::testing::refuse_socket_lookup(); !refused.empty()) {
    std::fprintf(stderr, "without_socket_lookup: seccomp: %s\n", refused.c_str());
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::perror("without_socket_lookup: execv");
  return 127;
}
