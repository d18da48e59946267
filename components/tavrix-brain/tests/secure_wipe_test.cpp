/*
 * Checks that wiping a file zeroes its ends in place and then removes its name. The size cases
 * read the old content through a second hard link and compare the zeroed head, the untouched
 * middle and the zeroed tail with the counts given for each case. The other tests cover a path
 * that does not exist, a symbolic link and a directory.
 */
#include "tavrix/brain/secure_wipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "brain_test_support.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

// Both counts together stay within size, or the ranges checked below would cross. The tail is
// zeroed only above 8 MiB: at 8 MiB + 1 the head takes 4 MiB, the tail takes 4 MiB, and the one
// byte between them stays 0xAB.
struct WipeCase {
  std::size_t size;
  std::size_t head_zeroed;  // bytes zeroed from the start
  std::size_t tail_zeroed;  // bytes zeroed at the end
};

void PrintTo(const WipeCase& c, std::ostream* os) {
  *os << c.size << " bytes";
}

class SecureWipeSizes : public ::testing::TestWithParam<WipeCase> {};

// The zeroed content is read back through a second hard link, which the wipe leaves in place.
TEST_P(SecureWipeSizes, ZeroesHeadAndTailThenRemoves) {
  const WipeCase c = GetParam();
  tavrix::testing::TempDir dir;
  const fs::path file = dir / "model.runtime";
  const fs::path witness = dir / "witness";
  const base::Bytes original(c.size, 0xAB);
  testing::write_bytes(file, original);
  fs::create_hard_link(file, witness);

  ASSERT_TRUE(secure_wipe_and_remove(file));
  EXPECT_FALSE(fs::exists(file));

  const base::Bytes after = testing::read_bytes(witness);
  ASSERT_EQ(after.size(), c.size);
  auto zero = [](std::uint8_t b) { return b == 0; };
  auto intact = [](std::uint8_t b) { return b == 0xAB; };
  EXPECT_TRUE(std::all_of(after.begin(), after.begin() + c.head_zeroed, zero));
  EXPECT_TRUE(std::all_of(after.begin() + c.head_zeroed, after.end() - c.tail_zeroed, intact));
  EXPECT_TRUE(std::all_of(after.end() - c.tail_zeroed, after.end(), zero));
}

// The sizes must differ, since each one names its test.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SecureWipeSizes,
    ::testing::Values(WipeCase{0, 0, 0}, WipeCase{1, 1, 0}, WipeCase{4 * kMiB, 4 * kMiB, 0},
                      WipeCase{6 * kMiB, 4 * kMiB, 0}, WipeCase{8 * kMiB, 4 * kMiB, 0},
                      WipeCase{8 * kMiB + 1, 4 * kMiB, 4 * kMiB},
                      WipeCase{9 * kMiB, 4 * kMiB, 4 * kMiB}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST(SecureWipe, MissingPathSucceedsAndCreatesNothing) {
  tavrix::testing::TempDir dir;
  EXPECT_TRUE(secure_wipe_and_remove(dir / "absent"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A link is removed as a link; its target keeps every byte.
TEST(SecureWipe, NeverFollowsASymbolicLink) {
  tavrix::testing::TempDir dir;
  const fs::path target = dir / "target";
  testing::write_bytes(target, base::Bytes(5 * kMiB, 0xCD));
  const fs::path link = dir / "link";
  fs::create_symlink(target, link);

  ASSERT_TRUE(secure_wipe_and_remove(link));
  // is_symlink looks at the link itself, whereas exists would follow it to the target, which is
  // still there.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_bytes(target), base::Bytes(5 * kMiB, 0xCD));
}

TEST(SecureWipe, ReportsAFailedRemoval) {
  tavrix::testing::TempDir dir;
  fs::create_directory(dir / "folder");
  // The folder is empty, so a removal that accepts empty directories would succeed here instead of
  // giving error 21.
  auto result = secure_wipe_and_remove(dir / "folder");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ModelCryptoErrorKind::Io);
  EXPECT_EQ(result.error().message(), "I/O error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace tavrix::brain
