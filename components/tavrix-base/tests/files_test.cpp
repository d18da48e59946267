/*
 * Checks the file helpers against a real file system: creating folders, fitting names to a length,
 * opening and reading with limits, and writing files atomically or exclusively. The tests set up
 * links, FIFOs and folders with plain system calls, run one helper, then look at the result with
 * independent readers, so that the code under test is not its own witness. Permission checks
 * depend on a fixed umask, which the fixture sets and restores. Write failures are provoked by
 * lowering the process's file size limit for a short scope.
 */
#include "tavrix/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::base {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode rather than its target's. A failed lookup
// gives 0, which matches none of the modes expected here. The mask drops the file type and keeps
// the permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_raw(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory order is unspecified, so the names are sorted before they are compared. Hidden files
// are listed too, which lets a leftover temporary file show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test runs under umask 022 in its own folder.
class FilesTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old value is kept and put back for whatever
  // test runs next.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  tavrix::testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

// Makes writes beyond `bytes` fail with EFBIG for as long as it lives: a disk-full stand-in.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, including test output redirected to a file, so an
  // instance should live only around the call it is meant to break.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. It must be ignored before the limit drops, so that
    // write returns an error instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again, and the destructor would be unable to restore it.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so there is no moment when the low limit meets the old signal
    // handling.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(FilesTest, CreateDirsAppliesModeToNewFoldersOnly) {
  // 0751 has no bits in common with umask 022, so it is stored as given. Being unusual, it would
  // reveal a helper that changed a folder it did not create.
  ASSERT_EQ(::mkdir((dir_ / "existing").c_str(), 0751), 0);
  // Three levels are missing, and each of them must get the requested mode, not just the last.
  auto created = create_dirs(dir_ / "existing/a/b/c", 0700);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(mode_of(dir_ / "existing"), 0751u);
  for (const char* sub : {"existing/a", "existing/a/b", "existing/a/b/c"}) {
    EXPECT_EQ(mode_of(dir_ / sub), 0700u) << sub;
  }
  // The mode is taken before the umask, and a trailing separator or a repeat call is harmless.
  ASSERT_TRUE(create_dirs(dir_.path().string() + "/wide/open/", 0777));
  // 0777 with the bits of 022 removed is 0755.
  EXPECT_EQ(mode_of(dir_ / "wide/open"), 0755u);
  // Asking for 0700 on a folder that exists succeeds but leaves it at 0755, so success does not
  // promise the requested mode.
  EXPECT_TRUE(create_dirs(dir_ / "wide/open", 0700));
  EXPECT_EQ(mode_of(dir_ / "wide/open"), 0755u);
}

TEST_F(FilesTest, CreateDirsFollowsLinkedFoldersButRefusesFiles) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
  // A relative link target is resolved from the folder that holds the link, here the temporary
  // folder.
  ASSERT_EQ(::symlink("real", (dir_ / "link").c_str()), 0);
  ASSERT_TRUE(create_dirs(dir_ / "link/inner"));
  EXPECT_TRUE(fs::is_directory(dir_ / "real/inner"));

  write_raw(dir_ / "file", "x");
  // The first path is itself a file and the second needs a file as its parent; both give Io.
  for (const char* target : {"file", "file/below"}) {
    auto result = create_dirs(dir_ / target);
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << target;
  }
  // The empty path is the current folder: there is nothing to make.
  EXPECT_TRUE(create_dirs(""));
}

TEST(FileNameTest, FitNameShortensTheStemOnACharacterBoundary) {
  struct Case {
    const char* what;
    std::string stem;
    std::string tail;
    std::size_t max_bytes;
    std::string out;
  };
  // Ten bytes, which leaves two of the 12-byte limit for the stem below, too few for the
  // three-byte "€".
  const std::string long_tail = "." + std::string(9, 'x');
  // The tail stays whole as long as one stem character fits beside it. With "€€", an 8-byte tail
  // and a limit of 13, five bytes remain: one "€" takes three and the second would need six. If
  // not even the first character fits, the expected names keep the stem and cut the tail instead,
  // as in "€abc.xxxxx", which is 6 + 6 bytes. An ill-formed byte counts as a character of length
  // one.
  const std::vector<Case> cases = {
      {"fits as it is", "report", "_1700000000000.pdf", 255, "report_1700000000000.pdf"},
      {"ascii stem cut", "abcdefgh", "_12.pdf", 10, "abc_12.pdf"},
      {"two-byte character not split", "aéé", "_1.x", 7, "aé_1.x"},
      {"four-byte character not split", "😀😀", ".txt", 11, "😀.txt"},
      {"three-byte character dropped whole", "€€", " (2).txt", 13, "€ (2).txt"},
      {"ill-formed byte counts alone",
       "a\xff\xfe"
       "b",
       ".c", 4, "a\xff.c"},
      {"no room for the stem's first character", "€abc", long_tail, 12, "€abc.xxxxx"},
      {"tail longer than the limit", "ab", "." + std::string(20, 'x'), 8, "ab.xxxxx"},
      {"empty stem", "", ".txt", 3, ".tx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fit_name(c.stem, c.tail, c.max_bytes);
    EXPECT_EQ(name, c.out);
    EXPECT_LE(name.size(), c.max_bytes);
  }
  // The default limit is the file system's: a name of 255 bytes can be created, and one that
  // would be 300 bytes long is made to fit.
  tavrix::testing::TempDir dir;
  // The tail takes 1 + 60 + 4 = 65 bytes and leaves 190 for the stem. The 189 letters fit, "é"
  // would need two more bytes where one is left, and the cut drops everything after it, so the
  // name has 189 + 65 = 254 bytes.
  const std::string name = fit_name(std::string(189, 'a') + "é" + std::string(10, 'b'),
                                    "_" + std::string(60, '9') + ".txt");
  EXPECT_EQ(name.size(), kMaxNameBytes - 1);  // "é" does not fit whole: one byte stays free
  write_raw(dir.path() / name, "x");
  EXPECT_TRUE(fs::exists(dir.path() / name));
}

TEST_F(FilesTest, CreateExclusiveMakesOwnerOnlyFile) {
  auto fd = create_exclusive(dir_ / "key");
  ASSERT_TRUE(fd) << fd.error().message();
  // Owner-only is the default mode, and umask 022 takes nothing away from 0600.
  EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
  ASSERT_TRUE(write_all(fd->get(), as_bytes("secret")));
  // Closes the descriptor before the file is read back by name.
  fd->reset();
  EXPECT_EQ(read_raw(dir_ / "key"), "secret");

  // A missing parent folder is reported, not created.
  auto missing_parent = create_exclusive(dir_ / "absent/key");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), ErrorKind::NotFound);
}

TEST_F(FilesTest, CreateExclusiveRefusesAnythingAtThePath) {
  write_raw(dir_ / "target", "original");
  write_raw(dir_ / "file", "occupied");
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  // Points at nothing. A create that followed links would make "nowhere" and wrongly succeed.
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);

  for (const char* name : {"file", "folder", "link", "dangling"}) {
    auto fd = create_exclusive(dir_ / name);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().kind(), ErrorKind::AlreadyExists) << name;
  }
  // The refused attempts must not have touched anything through the links: the target keeps its
  // content, and the dangling link's target still does not exist.
  EXPECT_EQ(read_raw(dir_ / "target"), "original");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FilesTest, OpenReadRefusesLinksFoldersAndFifos) {
  write_raw(dir_ / "target", "content");
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: a plain open would hang

  // The "." entry names the temporary folder itself.
  for (const char* name : {"link", "fifo", "."}) {
    auto fd = open_read(dir_ / name);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().kind(), ErrorKind::Io) << name;
  }
  auto missing = open_read(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // Shows that the refusals above come from the kind of file and not from the folder or its
  // permissions.
  EXPECT_TRUE(open_read(dir_ / "target"));
}

TEST_F(FilesTest, ReadsThroughALinkOnlyWhenAsked) {
  write_raw(dir_ / "target", "content");
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir_ / "to-folder").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A link to a FIFO needs its own case: following the link passes the link check, so the type
  // check after opening has to catch it.
  ASSERT_EQ(::symlink("fifo", (dir_ / "to-fifo").c_str()), 0);

  auto through = read_text_file(dir_ / "link", 64, FinalLink::Follow);
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, "content");
  // Without the extra argument the final link is refused, so following is a choice each caller
  // makes.
  EXPECT_FALSE(read_text_file(dir_ / "link", 64));

  // The link exists but its target does not, and with Follow that counts as NotFound, not as the
  // Io of an unsuitable file.
  auto dangling = read_file(dir_ / "dangling", 64, FinalLink::Follow);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::NotFound);
  // Following a link still accepts regular files only, and never hangs on a FIFO.
  for (const char* name : {"to-folder", "to-fifo"}) {
    auto read = read_file(dir_ / name, 64, FinalLink::Follow);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Io) << name;
  }
}

TEST_F(FilesTest, ReadFileHonoursTheSizeCap) {
  write_raw(dir_ / "ten", "0123456789");
  // The cap is inclusive: ten bytes fit a cap of 10, and a cap of 9 refuses them outright instead
  // of returning a shortened text.
  auto exact = read_text_file(dir_ / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");
  auto over = read_file(dir_ / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::TooLarge);

  write_raw(dir_ / "empty", "");
  // A cap of 0 is a real limit, not "no limit", and an empty file still satisfies it.
  auto empty = read_file(dir_ / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilesTest, ReadFileHandlesFilesWithoutAKnownSize) {
  // /proc files report size 0, so only the read loop can find their end or the cap.
  auto status = read_text_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  // Looking for known content matters, because a reader that trusted the reported size would
  // succeed with an empty string.
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto capped = read_file("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind(), ErrorKind::TooLarge);
}

TEST(FullIo, ReadsAndWritesAcrossShortTransfers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The two ends get owners at once, so an early return from a failed assertion still closes them.
  UniqueFd reader(fds[0]), writer(fds[1]);

  // Far beyond the pipe's buffer, so the writer sees short writes and the reader short reads.
  Bytes payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 253);
  // Writing has to happen on another thread: once the pipe's buffer is full, write blocks until
  // somebody reads.
  std::thread producer([&] {
    EXPECT_TRUE(write_all(writer.get(), payload));
    // Closing the only write end gives the reader an end of stream, which the checks after the
    // transfer rely on.
    writer.reset();
  });
  Bytes received(payload.size());
  auto exact = read_exact(reader.get(), received);
  // Joined before the first assertion, since an assertion returns from the test and destroying a
  // thread that is still joinable ends the process.
  producer.join();
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(received, payload);

  // At end of stream: read_some_full reports what it got, read_exact fails.
  Bytes more(4);
  // Zero bytes at the end of the stream is a normal answer here, while read_exact treats the same
  // state as an error.
  EXPECT_EQ(read_some_full(reader.get(), more).value(), 0u);
  auto short_read = read_exact(reader.get(), more);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), ErrorKind::Io);
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  write_raw(dir_ / "state.json", "old");
  // The mode asked for is the one the finished file has.
  ASSERT_TRUE(write_file_atomic(dir_ / "state.json", as_bytes("new content"), 0644));
  EXPECT_EQ(read_raw(dir_ / "state.json"), "new content");
  EXPECT_EQ(mode_of(dir_ / "state.json"), 0644u);

  ASSERT_TRUE(write_file_atomic(dir_ / "fresh.key", as_bytes("k")));
  EXPECT_EQ(mode_of(dir_ / "fresh.key"), 0600u);
  // Lists the whole folder, so a leftover temporary file under any name would break the
  // comparison.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"fresh.key", "state.json"}));
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotItsTarget) {
  write_raw(dir_ / "target", "keep me");
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir_ / "link", as_bytes("replaced")));
  // The path now holds a regular file. Writing through the link would have changed the file it
  // points at instead.
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_raw(dir_ / "link"), "replaced");
  EXPECT_EQ(read_raw(dir_ / "target"), "keep me");
}

TEST_F(FilesTest, FailedAtomicWriteKeepsOldContentAndRemovesTemporaryFile) {
  write_raw(dir_ / "state.json", "old");
  // 64 KiB against a limit of 4096 bytes, so the write fails after some data has already gone out.
  const Bytes big(std::size_t{64} * 1024, 'x');
  {
    // Lives in its own block so that the normal limit is back before the folder is inspected.
    FileSizeLimit limit(4096);
    auto result = write_file_atomic(dir_ / "state.json", big);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // The system's error number survives in the returned error, which shows that the size limit
    // caused the failure and not something else.
    EXPECT_EQ(result.error().sys_errno(), EFBIG);
  }
  EXPECT_EQ(read_raw(dir_ / "state.json"), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});

  // The target's folder is missing, so there is nowhere to put the new file; this is NotFound,
  // unlike the failed write above.
  auto no_folder = write_file_atomic(dir_ / "absent/state.json", big);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::NotFound);
}

TEST_F(FilesTest, ExclusiveWriteNeverOverwritesAndCleansUpAfterFailure) {
  ASSERT_TRUE(write_file_exclusive(dir_ / "memory.key", as_bytes("first")));
  EXPECT_EQ(mode_of(dir_ / "memory.key"), 0600u);
  // The second call must fail without changing a byte, so that an existing key is never lost.
  auto again = write_file_exclusive(dir_ / "memory.key", as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_raw(dir_ / "memory.key"), "first");

  // A write that fails half-way leaves nothing behind, so the next attempt can succeed.
  {
    FileSizeLimit limit(4096);
    // The path was free, so the file is created first and the write fails afterwards. That makes
    // the helper responsible for removing its own partial file.
    EXPECT_FALSE(write_file_exclusive(dir_ / "other.key", Bytes(std::size_t{64} * 1024, 1)));
  }
  EXPECT_FALSE(fs::exists(dir_ / "other.key"));
  // Would fail with AlreadyExists if the broken attempt had left its file behind.
  EXPECT_TRUE(write_file_exclusive(dir_ / "other.key", as_bytes("ok")));
}

}  // namespace
}  // namespace tavrix::base
