// The hold of one running instance on its data folder: taken once, refused to a second taker
// with the holder's process id and without a change to the folder, given up with its holder,
// and refused when the folder or its lock file is not what it must be.

#include "tavrix/core/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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

    // A holder whose file names nobody readable is still refused, without a process id.
    std::ofstream(file, std::ios::trunc) << "not a pid";
    const auto unnamed = InstanceLock::acquire(data);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().holder, std::nullopt);
    EXPECT_EQ(unnamed.error().message(),
              "the data folder " + data.string() +
                  " is in use by another running DOVRA TAVRIX; only one may use a data folder "
                  "at a time");
  }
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
