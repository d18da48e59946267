// The hold of one running instance on its data folder: taken once, refused to a second taker
// with the holder's process id and without a change to the folder (also after the lock file was
// deleted or replaced), given up with its holder, and refused with the first reason when the
// folder or its lock file is not what it must be.

#include "tavrix/core/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::core {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheSecondTakerChangesNothing) {
  tavrix::testing::TempDir dir;
  const fs::path data = dir / "fresh" / "data";  // made by the first taker
  const fs::path file = data / kInstanceLockFileName;
  {
    const auto first = InstanceLock::acquire(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->path(), file);
    EXPECT_EQ(read(file), std::to_string(::getpid()) + "\n");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600U);

    // A second taker (another open of the file, as another process makes) is refused.
    const auto second = InstanceLock::acquire(data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, InstanceLockError::Kind::InUse);
    EXPECT_EQ(second.error().holder, ::getpid());
    EXPECT_EQ(second.error().message(), "the data folder " + data.string() +
                                            " is in use by another running DOVRA TAVRIX " +
                                            "(process " + std::to_string(::getpid()) +
                                            "); only one may use a data folder at a time");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

    // The kernel names the holder whatever its file says.
    std::ofstream(file, std::ios::trunc) << "not a pid";
    const auto unnamed = InstanceLock::acquire(data);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().holder, ::getpid());
  }
  // A holder nobody can tell is left out of the message.
  EXPECT_EQ((InstanceLockError{.kind = InstanceLockError::Kind::InUse,
                               .data_dir = data,
                               .holder = std::nullopt,
                               .detail = {}})
                .message(),
            "the data folder " + data.string() +
                " is in use by another running DOVRA TAVRIX; only one may use a data folder at a "
                "time");
  // Given up with its holder; the next taker writes its own id over what was there.
  const auto next = InstanceLock::acquire(data);
  ASSERT_TRUE(next);
  EXPECT_EQ(read(file), std::to_string(::getpid()) + "\n");
}

// A holder that ends however it ends (here: a child killed with SIGKILL) leaves the folder to the
// next taker; while it runs, its own id names it.
TEST(InstanceLockTest, AKilledHolderLeavesTheFolderFree) {
  tavrix::testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = InstanceLock::acquire(dir.path());
    const char byte = held ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  const auto refused = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().holder, holder);

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceLockTest, AFolderOrLockFileThatIsNotWhatItMustBeIsRefused) {
  tavrix::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const auto on_a_file = InstanceLock::acquire(dir / "file");
  ASSERT_FALSE(on_a_file);
  EXPECT_EQ(on_a_file.error().kind, InstanceLockError::Kind::NoFolder);
  EXPECT_TRUE(on_a_file.error().message().starts_with("cannot take the data folder " +
                                                      (dir / "file").string() + ": "))
      << on_a_file.error().message();

  for (const char* kind : {"link", "folder"}) {
    const fs::path data = dir / kind;
    fs::create_directories(data);
    if (std::string(kind) == "link") {
      fs::create_symlink(dir / "elsewhere", data / kInstanceLockFileName);
    } else {
      fs::create_directory(data / kInstanceLockFileName);
    }
    const auto refused = InstanceLock::acquire(data);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().kind, InstanceLockError::Kind::Io) << kind;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << kind;  // no link is followed
  }
}

// An editor, a sync tool or a backup restore deletes the lock file, or renames another file over
// it, while the folder is held: the hold stays, and a second taker is refused as before, with
// the holder named, leaving the folder as it found it (no new lock file, the other file as it is).
TEST(InstanceLockTest, DeletingOrReplacingTheLockFileDoesNotReleaseTheFolder) {
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> tamper;
    std::optional<std::string> left;  // the lock file's content afterwards; nothing: none
  } cases[] = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }, std::nullopt},
      {"replaced",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".restored") << "1\n";
         fs::rename(file.string() + ".restored", file);
       },
       "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrix::testing::TempDir dir;
    const fs::path file = dir / kInstanceLockFileName;
    const auto held = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(held) << held.error().message();
    c.tamper(file);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto second = InstanceLock::acquire(dir.path());
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, InstanceLockError::Kind::InUse);
      EXPECT_EQ(second.error().holder, ::getpid());
    }
    EXPECT_EQ(fs::exists(file), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(read(file), *c.left);
    }
  }
}

// Runs `job` in a child process, which writes its answer into a pipe; the answer.
std::string in_child(const std::function<std::string()>& job) {
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const std::string text = job();
    (void)::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n = 0; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// Writes `text` to a file of /proc/self.
bool write_proc(const char* name, const std::string& text) {
  const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
  const bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// A data folder in which the lock file cannot be made: the message names the lock file and keeps
// the system's first reason (not that of the later attempt to open an existing file), and
// nothing is made.
TEST(InstanceLockTest, ALockFileThatCannotBeMadeKeepsTheFirstReason) {
  tavrix::testing::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directory(data);
  const auto take = [&data]() -> std::string {
    const auto taken = InstanceLock::acquire(data);
    return taken ? "taken" : taken.error().message();
  };
  const struct {
    const char* name;
    std::function<std::string()> prepare;  // in the child; empty when ready, else why not
    const char* reason;
  } cases[] = {
      {"a folder of mode 0555",
       [&data]() -> std::string {
         fs::permissions(data, fs::perms(0555));
         // root writes anywhere by its capabilities: without them the mode applies to it too.
         __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
         __user_cap_data_struct caps[2] = {};
         if (::syscall(SYS_capget, &header, caps) != 0) return "capget failed";
         for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
           caps[cap / 32].effective &= ~(1U << (cap % 32));
         }
         if (::syscall(SYS_capset, &header, caps) != 0) return "capset failed";
         return {};
       },
       "Permission denied"},
      {"a read-only file system",
       [&data]() -> std::string {
         const uid_t uid = ::geteuid();
         const gid_t gid = ::getegid();
         if (uid != 0) {
           if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
               !write_proc("/proc/self/setgroups", "deny") ||
               !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
               !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
             return "user namespace: " + std::string(std::strerror(errno));
           }
         } else if (::unshare(CLONE_NEWNS) != 0) {
           return "mount namespace: " + std::string(std::strerror(errno));
         }
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                 0) {
           return "mount: " + std::string(std::strerror(errno));
         }
         return {};
       },
       "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(data, fs::perms(0755));
    const std::string message = in_child([&]() -> std::string {
      const std::string not_ready = c.prepare();
      return not_ready.empty() ? take() : "not prepared: " + not_ready;
    });
    EXPECT_EQ(message, "cannot take the data folder " + data.string() + ": " +
                           (data / kInstanceLockFileName).string() + ": " + c.reason);
    EXPECT_FALSE(fs::exists(data / kInstanceLockFileName));
  }
}

// The kernel's lock table as /proc/locks shows it: the holder of an exclusive flock on the file,
// never a waiter, another kind of lock or another file.
TEST(InstanceLockTest, TheKernelsLockTableNamesTheHolderOfTheFile) {
  const LockedFile file{.major = 0xfe, .minor = 0x01, .inode = 10963184};
  const struct {
    const char* table;
    std::optional<pid_t> holder;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 24624 fe:01:10963184 0 EOF\n", 24624},
      {"1: POSIX  ADVISORY  WRITE 7 fe:01:10963184 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 8 fe:01:10963185 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 9 fd:01:10963184 0 EOF\n"
       "4: FLOCK  ADVISORY  READ  10 fe:01:10963184 0 EOF\n"
       "4: -> FLOCK  ADVISORY  WRITE 11 fe:01:10963184 0 EOF\n"
       "5: FLOCK  ADVISORY  WRITE 12 fe:01:10963184 0 EOF",
       12},
      {"1: -> FLOCK  ADVISORY  WRITE 11 fe:01:10963184 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 0 fe:01:10963184 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 12 fe:01:10963184\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_flock_holder(c.table, file), c.holder) << c.table;

  // The table of this machine names this process for a folder it holds.
  tavrix::testing::TempDir dir;
  const auto held = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  std::ifstream locks("/proc/locks");
  const std::string table{std::istreambuf_iterator<char>(locks), {}};
  EXPECT_EQ(
      find_flock_holder(
          table, {.major = ::major(st.st_dev), .minor = ::minor(st.st_dev), .inode = st.st_ino}),
      ::getpid());
}

TEST(InstanceLockTest, TheHolderIsReadOnlyInTheFormItIsWritten) {
  const struct {
    const char* text;
    std::optional<pid_t> holder;
  } cases[] = {
      {"4821\n", 4821}, {"4821", 4821}, {"42\n\n", {}},
      {"\n", {}},       {"0042\n", {}}, {"4821\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lock_holder(c.text), c.holder) << c.text;
}

}  // namespace
}  // namespace tavrix::core
