// Deleting a model's files, and the update check against a loopback hub.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "brain_test_support.hpp"
#include "lib/http_text.hpp"
#include "model_library_support.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kServedModel;
using testing::Library;

// The answer tells whether a model was there, not whether anything was deleted: a lone partial
// download is removed and the answer is still false.
TEST(DeleteModel, RemovesWhatIsThereAndAnswersWhetherAModelWas) {
  const struct Case {
    const char* name;
    bool package;
    bool plaintext;
    bool partial;
    bool answer;
  } cases[] = {
      {"nothing", false, false, false, false},
      {"only a partial download", false, false, true, false},
      {"only plaintext", false, true, false, true},
      {"everything", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    const fs::path key = library.manager->key_store().model_key_path(kServedModel);
    // The key file is put in place in every case, even without a package, so that the last check
    // can tell when it is removed. Its bytes are filler, as deleting does not need a usable key.
    testing::write_bytes(key, base::Bytes(60, 1));
    if (c.package) testing::write_bytes(library.package(), base::Bytes(2048, 2));
    if (c.plaintext) testing::write_bytes(library.plaintext(), base::Bytes(2048, 3));
    if (c.partial) testing::write_bytes(library.partial(), base::Bytes(100, 4));

    auto deleted = library.manager->delete_model(kServedModel);
    // Finding nothing is not an error. This checks that the call succeeded, and the next line
    // looks at the answer it carries.
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, c.answer);
    EXPECT_FALSE(fs::exists(library.package()));
    EXPECT_FALSE(fs::exists(library.plaintext()));
    EXPECT_FALSE(fs::exists(library.partial()));
    // The key goes with the package only.
    EXPECT_EQ(fs::exists(key), !c.package);
  }
}

TEST(DeleteModel, StopsWhenThePackageCannotBeRemoved) {
  Library library;
  // A folder at the package path makes the removal fail with "Is a directory", error 21 on Linux.
  fs::create_directory(library.package());
  testing::write_bytes(library.plaintext(), base::Bytes(2048, 3));
  auto failed = library.manager->delete_model(kServedModel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "I/O error: Is a directory (os error 21)");
  // The package is dealt with before the plaintext, and its failure ends the deletion, so the
  // plaintext must still be there.
  EXPECT_TRUE(fs::exists(library.plaintext()));

  EXPECT_EQ(library.manager->delete_model("nope").error().message(), "Model not found: nope");
}

// A hub that answers HEAD with the status line and Content-Length bytes the test sets.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The order of the members matters: the mutex and the answer come before the hub, whose handler
  // uses them from its first request, and the hub comes before the library, whose catalogue needs
  // its address. The ten bytes given to the catalogue do not affect the checks, which take the
  // remote size from the hub's answer.
  UpdateCheckTest()
      : hub_([this](const auto&, auto& connection) {
          std::lock_guard lock(mutex_);
          connection.send(answer_);
        }),
        library_(testing::catalog_serving(hub_.url("/model.bin"), base::Bytes(10))) {}

  // The length is passed as text so that a test can send malformed values. No value leaves the
  // header out, while an empty string sends it without a value.
  void answer(const std::string& status_line, const std::optional<std::string>& length) {
    std::lock_guard lock(mutex_);
    answer_ = "HTTP/1.1 " + status_line + "\r\n";
    if (length) answer_ += "Content-Length: " + *length + "\r\n";
    answer_ += "\r\n";
  }
  // A package whose header records this plaintext size.
  void install_package_of(std::uint64_t size) {
    // The package really holds 3000 bytes. Its header is then rewritten to claim the wanted size,
    // which avoids creating a file of hundreds of megabytes and shows that the local size is taken
    // from the header and not from the file's length.
    testing::write_bytes(library_.dir / "m", testing::pattern(3000));
    ASSERT_TRUE(encrypt_model_file(library_.dir / "m", library_.package(), "m", "1.0.0",
                                   testing::test_key()));
    base::Bytes bytes = testing::read_bytes(library_.package());
    auto doc = base::parse_strict(testing::layout_of(bytes).header_text);
    (*doc)["plaintext_size"] = size;
    testing::write_bytes(library_.package(), testing::with_header(bytes, base::dump_compact(*doc)));
  }
  BrainResult<ModelUpdateStatus> check(base::OperatingMode mode = base::OperatingMode::Online) {
    return library_.manager->check_model_updates(kServedModel, mode);
  }

  std::mutex mutex_;  // guards answer_
  std::string answer_;
  tavrix::testing::RawHttpServer hub_;
  Library library_;
};

// An update is reported when the hub gives a readable size that differs from the local one, as
// 491400033 does from 491400032. A length that is missing, negative, empty, broken by a space or
// too large for 64 bits leaves the remote size unknown, and an unknown size counts as up to date.
TEST_F(UpdateCheckTest, ComparesTheReportedSizeWithTheLocalCopy) {
  const std::string up_to_date = "Up to date with official verified distribution";
  const std::string differs = "Updated weights checksum/size differs from remote";
  const struct Case {
    std::optional<std::string> length;
    std::optional<std::uint64_t> remote;
    bool update;
    std::string status;
  } cases[] = {
      {"491400032", 491400032, false, up_to_date},
      {"+491400032", 491400032, false, up_to_date},
      {"491400033", 491400033, true, differs},
      {std::nullopt, std::nullopt, false, up_to_date},
      {"-491400032", std::nullopt, false, up_to_date},
      {"", std::nullopt, false, up_to_date},
      {"18446744073709551616", std::nullopt, false, up_to_date},
      {"4914 00032", std::nullopt, false, up_to_date},
  };
  // The package is installed once, as the cases differ just in what the hub answers.
  install_package_of(491400032);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length.value_or("(none)"));
    answer("200 OK", c.length);
    auto status = check();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->remote_size_bytes, c.remote);
    EXPECT_EQ(status->local_size_bytes, 491400032U);
    EXPECT_EQ(status->update_available, c.update);
    EXPECT_EQ(status->status, c.status);
  }
  // The last recorded request stands for the loop: the size is asked for with HEAD, so no body is
  // transferred, and no user agent is sent.
  const auto request = hub_.requests().back();
  EXPECT_EQ(request.method, "HEAD");
  EXPECT_FALSE(request.header("user-agent"));
}

TEST_F(UpdateCheckTest, LocalSizeComesFromThePackageHeaderOrThePlaintext) {
  answer("200 OK", "5000");
  // The remote size is 5000 and the local one 0, but with nothing installed this is not reported
  // as an update.
  auto nothing = check();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(base::dump_compact(serialize_model_update_status(*nothing)),
            R"({"model_id":"dovra-tavrix-nano","remote_size_bytes":5000,"local_size_bytes":0,)"
            R"("update_available":false,"status":"Not installed locally"})");

  // These steps build on each other in one library: the plaintext stays in place when the
  // unreadable package is added, so the drop from 4000 to 0 can come from nothing but the package.
  testing::write_bytes(library_.plaintext(), base::Bytes(4000));
  EXPECT_EQ(check()->local_size_bytes, 4000U);
  // A package hides the plaintext; one whose header cannot be read counts as nothing.
  testing::write_bytes(library_.package(), base::Bytes(2000, 'x'));
  EXPECT_EQ(check()->local_size_bytes, 0U);
  EXPECT_EQ(check()->status, "Not installed locally");
}

TEST_F(UpdateCheckTest, FailuresBeforeAndAtTheHub) {
  answer("404 Not Found", "9");
  auto not_found = check();
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "HTTP/Download error: HTTP status client error (404 Not Found) for url (" +
                hub_.url("/model.bin") + ")");
  // A server error has the same kind as the 404 above.
  answer("503 Service Unavailable", std::nullopt);
  EXPECT_EQ(check().error().kind(), BrainErrorKind::Http);

  // The count is taken before the two calls that must fail without asking the hub, and compared
  // after them.
  const std::size_t asked = hub_.requests().size();
  EXPECT_EQ(check(base::OperatingMode::Offline).error().message(),
            "Offline mode blocks remote model download/update checks");
  EXPECT_EQ(
      library_.manager->check_model_updates("nope", base::OperatingMode::P2P).error().message(),
      "Model not found: nope");
  EXPECT_EQ(hub_.requests().size(), asked);

  // With the hub stopped no status arrives at all, and the failed connection is still reported as
  // an HTTP error.
  hub_.stop();
  EXPECT_EQ(check().error().kind(), BrainErrorKind::Http);
}

// A length may have one leading plus sign and otherwise ASCII digits alone, with no spaces. The
// largest value is 18446744073709551615, and one more gives nothing instead of wrapping round to
// 0.
TEST(HubAnswerText, LengthAndRangeReaders) {
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> length;
  } lengths[] = {
      {"491400032", 491400032},
      {"+491400032", 491400032},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {" 491400032", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1\x7f", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : lengths) {
    EXPECT_EQ(detail::parse_content_length(c.value), c.length) << c.value;
  }
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> start;
  } ranges[] = {
      {"bytes 1000-4999/5000", 1000},     {"Bytes 0-0/*", 0},
      {"bytes 5-4/10", std::nullopt},     {"bytes */5000", std::nullopt},
      {"bytes 1000-/5000", std::nullopt}, {"items 1-2/3", std::nullopt},
      {"bytes 1-2", std::nullopt},
  };
  for (const auto& c : ranges) {
    EXPECT_EQ(detail::content_range_start(c.value), c.start) << c.value;
  }
}

}  // namespace
}  // namespace tavrix::brain
