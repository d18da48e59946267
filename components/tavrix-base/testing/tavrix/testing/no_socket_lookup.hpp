#pragma once

// A sandbox without the kernel's socket lookup, as some containers and confined sessions are:
// from now on socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) fails with EPERM in the calling thread,
// the threads and processes it starts and the programs they run (a seccomp filter, which no
// exec removes). Every other call is left alone.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

namespace tavrix::testing {

#if defined(__x86_64__)
inline constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Installs the filter on the calling thread (not the others of the process). Empty when it is
// in place, else the system's reason.
inline std::string refuse_socket_lookup() {
  constexpr unsigned kWord = BPF_LD | BPF_W | BPF_ABS;
  constexpr unsigned kIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr unsigned kReturn = BPF_RET | BPF_K;
  // The first argument's and the third's low 32 bits (this is a little-endian machine).
  sock_filter filter[] = {
      BPF_STMT(kWord, offsetof(seccomp_data, arch)),
      BPF_JUMP(kIfEqual, kSeccompArch, 1, 0),
      BPF_STMT(kReturn, SECCOMP_RET_ALLOW),
      BPF_STMT(kWord, offsetof(seccomp_data, nr)),
      BPF_JUMP(kIfEqual, __NR_socket, 0, 5),
      BPF_STMT(kWord, offsetof(seccomp_data, args[0])),
      BPF_JUMP(kIfEqual, AF_NETLINK, 0, 3),
      BPF_STMT(kWord, offsetof(seccomp_data, args[2])),
      BPF_JUMP(kIfEqual, NETLINK_SOCK_DIAG, 0, 1),
      BPF_STMT(kReturn, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(kReturn, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return std::strerror(errno);
  }
  return {};
}

}  // namespace tavrix::testing
