// The download job against a loopback server: the whole install, resumption, pause and cancel,
// the answers that still install, and the failures with what each leaves behind.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "brain_test_support.hpp"
#include "model_library_support.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Library;
using testing::ModelFileServer;
using testing::Serve;

// 3,158,073 bytes. The odd tail keeps the size off a whole number of MiB, so the last piece is a
// short one.
constexpr std::size_t kModelSize = 3 * testing::kMiB + 12'345;

// The message is part of the identity because connecting and streaming share the state Downloading
// and differ only in their text.
struct Step {
  DownloadState state;
  std::string message;
  bool operator==(const Step&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show steps readably
// when a comparison fails.
void PrintTo(const Step& s, std::ostream* os) {
  *os << download_state_name(s.state) << " \"" << s.message << "\"";
}

const Step kConnecting{DownloadState::Downloading, "Connecting to verified distribution origin..."};
const Step kStreaming{DownloadState::Downloading, "Downloading verified weights..."};
const Step kVerifying{DownloadState::Verifying, "Verifying SHA-256 digest..."};
const Step kEncrypting{DownloadState::Encrypting, "Encrypting into DOVRA TAVRIX vault..."};
const Step kInstalled{DownloadState::Installed, "Installed & Encrypted"};

// One call of the progress callback; total is optional because the callback's signature allows an
// unknown size.
struct Progress {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
  bool operator==(const Progress&) const = default;
};

// Gives each test its own server and a library whose catalogue points at that server, and records
// what the job reports: steps_ through the status observer, progress_ through the callback that
// download() passes in.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // The timeouts are a parameter so that a derived fixture can shorten them before the library is
  // built.
  explicit ModelDownloadTest(ModelHttpTimeouts timeouts = {})
      : server_(testing::pattern(kModelSize)),
        library_(testing::catalog_serving(server_.url(), server_.content()), timeouts) {
    library_.manager->downloads().set_status_observer([this](const DownloadStatusInfo& status) {
      std::lock_guard lock(mutex_);
      // Successive reports with the same state and message collapse into one step, so updates that
      // differ only in byte counts do not lengthen the list the tests compare.
      if (steps_.empty() || steps_.back() != Step{status.state, status.message}) {
        steps_.push_back({status.state, status.message});
      }
    });
  }

  // Runs the job and hands back its final result. The callback captures on_progress by reference
  // and appends to progress_ without a lock, so tests read or clear progress_ only after this has
  // returned.
  BrainResult<fs::path> download(std::function<void(std::uint64_t)> on_progress = {}) {
    return library_.manager->run_model_download(
        testing::kServedModel, NetworkAccess::Allowed,
        [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
          progress_.push_back({downloaded, total});
          if (on_progress) on_progress(downloaded);
        });
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding mutex_.
  std::vector<Step> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // A missing entry is recorded as a test failure and a default status returned, so the caller's
  // remaining checks still run.
  DownloadStatusInfo status() const {
    for (auto& s : library_.manager->downloads().list_statuses()) {
      if (s.model_id == testing::kServedModel) return s;
    }
    ADD_FAILURE() << "no status";
    return {};
  }
  // Plants a partial file as if an earlier run had left it; the directory is created first because
  // no download may have made it yet.
  void write_partial(const base::Bytes& bytes) {
    fs::create_directories(library_.partial().parent_path());
    testing::write_bytes(library_.partial(), bytes);
  }
  // The first n bytes of the served model; n must not exceed its size.
  base::Bytes prefix(std::size_t n) const {
    return {server_.content().begin(), server_.content().begin() + static_cast<long>(n)};
  }
  // The fatal assertion leaves only this helper, not the calling test. Opening the package and
  // comparing it with the served bytes shows that the sealed copy decrypts to the right content,
  // not merely that a file exists.
  void expect_installed(const BrainResult<fs::path>& result) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, library_.package());
    EXPECT_EQ(library_.open_package(), server_.content());
    EXPECT_FALSE(fs::exists(library_.partial()));
    EXPECT_FALSE(fs::exists(library_.plaintext()));  // weights never land in the clear
    EXPECT_EQ(status().state, DownloadState::Installed);
  }

  // Declared before library_ because the catalogue is built from the server's address and content,
  // and members are initialised in declaration order.
  ModelFileServer server_;
  Library library_;
  std::vector<Progress> progress_;
  std::mutex mutex_;  // guards steps_ (written on the job's thread)
  std::vector<Step> steps_;
};

TEST_F(ModelDownloadTest, InstallsThroughEveryStatusAndReturnsAtOnceWhenInstalled) {
  // The measured time bounds the number of progress reports below. Integer division truncates: 250
  // ms allows 3 + 2 = 5 reports.
  const auto started = std::chrono::steady_clock::now();
  auto result = download();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  expect_installed(result);

  EXPECT_EQ(steps(),
            (std::vector<Step>{kConnecting, kStreaming, kVerifying, kEncrypting, kInstalled}));
  ASSERT_GE(progress_.size(), 2U);
  EXPECT_EQ(progress_.front(), (Progress{0, kModelSize}));
  EXPECT_EQ(progress_.back(), (Progress{kModelSize, kModelSize}));
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end(),
                             [](auto& a, auto& b) { return a.downloaded < b.downloaded; }));
  // Start and end, plus at most one report per 120 ms while streaming.
  EXPECT_LE(progress_.size(), 3 + static_cast<std::size_t>(elapsed / 120ms));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("user-agent"), "DOVRA-TAVRIX/0.1.0");
  // With no partial file there is nothing to resume, so the request must ask for the whole body.
  EXPECT_FALSE(requests[0].header("range"));
  EXPECT_TRUE(fs::exists(library_.manager->key_store().model_key_path(testing::kServedModel)));

  // Installed: the package path comes back without a request or a status change.
  const auto before = status();
  // Emptied so that the check at the end sees only reports from the second call.
  progress_.clear();
  auto again = download();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, library_.package());
  EXPECT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(progress_.empty());
}

// Each answer below must still end in an installed model, the partial file handled as its case
// demands.
TEST_F(ModelDownloadTest, AnswersThatStillInstall) {
  // Bytes that do not match the model. If any survived into the final file the digest would be
  // wrong, so an install that succeeds from this start proves the job began again at byte 0.
  const base::Bytes garbage(1000, 0xEE);
  const struct Case {
    const char* name;
    Serve mode;
    std::optional<base::Bytes> partial;
    // An empty string stands for a request without a Range header. A rejected or misplaced range
    // therefore lists two entries: first the resume at 1000, then a plain request for the whole
    // file.
    std::vector<std::string> ranges;  // sent on /model.bin, in order
    std::string path = "/model.bin";
  } cases[] = {
      {"resumes a correct prefix", Serve::Ranges, prefix(1000), {"bytes=1000-"}},
      {"server ignores the range", Serve::IgnoreRange, garbage, {"bytes=1000-"}},
      {"range not satisfiable", Serve::Unsatisfiable, garbage, {"bytes=1000-", ""}},
      {"Content-Range not at the file's end", Serve::WrongRange, garbage, {"bytes=1000-", ""}},
      {"chunked, fresh", Serve::Chunked, std::nullopt, {""}},
      {"chunked, resumed", Serve::Chunked, prefix(5000), {"bytes=5000-"}},
      {"redirected", Serve::Ranges, std::nullopt, {""}, "/moved"},
  };
  // Two records are enough here.
  constexpr std::size_t kSize = testing::kMiB + 4321;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and library, so no partial file, key or request log carries
    // over from the one before; the fixture's own pair stays idle.
    ModelFileServer server(testing::pattern(kSize));
    server.set_mode(c.mode);
    Library library(testing::catalog_serving(server.url(c.path), server.content()));
    if (c.partial) {
      fs::create_directories(library.partial().parent_path());
      testing::write_bytes(library.partial(), *c.partial);
    }
    std::vector<Progress> seen;
    auto result =
        library.manager->run_model_download(testing::kServedModel, NetworkAccess::Allowed,
                                            [&](std::uint64_t d, std::optional<std::uint64_t> t) {
                                              seen.push_back({d, t});
                                            });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(library.open_package(), server.content());
    EXPECT_FALSE(fs::exists(library.partial()));
    EXPECT_EQ(server.ranges(), c.ranges);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Progress{kSize, kSize}));
  }
}

TEST_F(ModelDownloadTest, PauseKeepsAResumablePartialFileAndTheNextRunResumesIt) {
  // Slow sending keeps the transfer open long enough to pause it: at 64 KiB a piece the model
  // takes 49 pieces, and the hook fires after the first four.
  server_.set_mode(Serve::Drip);
  server_.set_drip(64 * 1024, 10ms);
  server_.after_sending(256 * 1024, [&] {
    // Once part of what was sent has been written, so there is something to resume from.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (fs::file_size(library_.partial(), ec) < 128 * 1024 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    library_.manager->pause_download(testing::kServedModel);
  });
  auto paused = download();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "Download paused");
  const DownloadStatusInfo at_pause = status();
  EXPECT_EQ(at_pause.state, DownloadState::Paused);
  EXPECT_EQ(at_pause.message, "Paused (resumable)");
  const std::uint64_t kept = fs::file_size(library_.partial());
  EXPECT_EQ(at_pause.bytes_downloaded, kept);
  // Fatal bounds: they show that the pause fell mid-transfer, and they keep prefix(kept) below
  // within the model's size.
  ASSERT_GE(kept, 128U * 1024);
  ASSERT_LT(kept, kModelSize);
  EXPECT_EQ(testing::read_bytes(library_.partial()), prefix(kept));
  EXPECT_FALSE(fs::exists(library_.package()));

  // The second run needs a server that honours Range. If 196608 bytes were kept, it must ask for
  // bytes=196608- and join the rest to them.
  server_.set_mode(Serve::Ranges);
  expect_installed(download());
  EXPECT_EQ(server_.ranges(),
            (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
}

TEST_F(ModelDownloadTest, CancelRemovesThePartialFile) {
  server_.set_mode(Serve::Drip);
  server_.set_drip(64 * 1024, 10ms);
  server_.after_sending(128 * 1024, [&] {
    // Even with WipePartial::No the partial file is gone once the running job has stopped. That is
    // the difference from a pause, which keeps the file and its byte count.
    library_.manager->cancel_download(testing::kServedModel, WipePartial::No);
  });
  auto cancelled = download();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Download cancelled");
  EXPECT_EQ(status().state, DownloadState::Cancelled);
  EXPECT_EQ(status().message, "Cancelled");
  EXPECT_EQ(status().bytes_downloaded, 0U);
  EXPECT_FALSE(fs::exists(library_.partial()));
  EXPECT_FALSE(fs::exists(library_.package()));
}

// A partial file of exactly the model's size skips the transfer: no request, no streaming step,
// and a single progress report that is already at the end. The digest is still checked before
// encryption.
TEST_F(ModelDownloadTest, CompletePartialFileIsSealedWithoutARequest) {
  write_partial(server_.content());
  expect_installed(download());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(steps(), (std::vector<Step>{kConnecting, kVerifying, kEncrypting, kInstalled}));
  EXPECT_EQ(progress_, (std::vector<Progress>{{kModelSize, kModelSize}}));
}

// One byte more than the model is enough to rule the file out, so the job asks for everything
// again instead of resuming past the end.
TEST_F(ModelDownloadTest, OverlongPartialFileIsDiscarded) {
  base::Bytes longer = server_.content();
  longer.push_back(0);
  write_partial(longer);
  expect_installed(download());
  EXPECT_EQ(server_.ranges(), (std::vector<std::string>{""}));
}

TEST_F(ModelDownloadTest, ChecksBeforeRegisteringLeaveNoStatus) {
  auto offline =
      library_.manager->download_model(testing::kServedModel, base::OperatingMode::Offline, {});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "Offline mode blocks remote model download/update checks");
  // P2P mode passes the check that stopped the offline call, so this one gets as far as the lookup
  // and fails on the unknown id.
  auto unknown = library_.manager->download_model("nope", base::OperatingMode::P2P, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Model not found: nope");
  EXPECT_TRUE(library_.manager->downloads().list_statuses().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// While one job streams, a second start, a seal and a delete of the same model are refused and
// leave it undisturbed.
TEST_F(ModelDownloadTest, OtherWritersAreRefusedWhileTheDownloadRuns) {
  server_.set_mode(Serve::Drip);
  server_.set_drip(256 * 1024, 20ms);
  fs::create_directories(library_.plaintext().parent_path());
  testing::write_bytes(library_.plaintext(), server_.content());  // something to seal

  // Asked while the body is only partly sent, so the job is surely streaming.
  std::optional<BrainResult<fs::path>> second;
  // Optionals tell a call that was never made from one that returned a result; the assertion after
  // the download relies on this before dereferencing them.
  std::optional<BrainResult<SealReport>> seal;
  std::optional<BrainResult<bool>> removed;
  server_.after_sending(256 * 1024, [&] {
    second =
        library_.manager->run_model_download(testing::kServedModel, NetworkAccess::Allowed, {});
    seal = library_.manager->seal_model_encrypted(testing::kServedModel, RemovePlaintext::No);
    removed = library_.manager->delete_model(testing::kServedModel);
  });
  auto first = download();
  const std::string busy =
      std::string("Download already in progress for ") + std::string(testing::kServedModel);
  ASSERT_TRUE(second && seal && removed);
  // A call that wrongly succeeded contributes an empty text, which fails the comparison below
  // without asking a successful result for its error.
  for (const std::string& text : {*second ? std::string() : second->error().message(),
                                  *seal ? std::string() : seal->error().message(),
                                  *removed ? std::string() : removed->error().message()}) {
    EXPECT_EQ(text, busy);
  }
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(library_.open_package(), server_.content());
  EXPECT_TRUE(fs::exists(library_.plaintext()));  // never sealed from here
}

// A failed status shows zero bytes downloaded even when a partial file remains on disk, and it
// keeps the expected total. Being a free function, it also serves the test that builds its own
// library.
void expect_failed(const DownloadStatusInfo& status, const std::string& message) {
  EXPECT_EQ(status.state, DownloadState::Failed);
  EXPECT_EQ(status.bytes_downloaded, 0U);
  EXPECT_EQ(status.total_bytes, kModelSize);
  EXPECT_EQ(status.message, message);
}

// The 404 says nothing against the bytes already held, so they stay for a later attempt. The job
// fails before its first progress report, and the message names the address that was asked for.
TEST_F(ModelDownloadTest, NotFoundFailsAndLeavesThePartialFile) {
  server_.set_mode(Serve::NotFound);
  write_partial(prefix(1000));
  auto result = download();
  ASSERT_FALSE(result);
  const std::string text =
      "HTTP/Download error: HTTP status client error (404 Not Found) for url (" + server_.url() +
      ")";
  EXPECT_EQ(result.error().message(), text);
  expect_failed(status(), text);
  EXPECT_EQ(testing::read_bytes(library_.partial()), prefix(1000));
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ModelDownloadTest, DigestMismatchRemovesThePartialFileAndCreatesNoKey) {
  // It has the right length and digits for a digest, so the failure comes from comparing it with
  // the downloaded content. The text must give both values.
  const std::string wrong(64, 'a');
  Library library(testing::catalog_serving(server_.url(), server_.content(), wrong));
  auto result =
      library.manager->run_model_download(testing::kServedModel, NetworkAccess::Allowed, {});
  ASSERT_FALSE(result);
  const std::string text = "Model crypto error: Integrity mismatch: expected SHA-256 " + wrong +
                           ", got " + base::sha256_hex(server_.content());
  EXPECT_EQ(result.error().message(), text);
  expect_failed(library.manager->downloads().list_statuses().at(0), text);
  // A complete file with the wrong digest must not stay: the next start would take it as finished,
  // send no request and fail the same way again.
  EXPECT_FALSE(fs::exists(library.partial()));
  // No key file shows that the digest is checked before a model key is created.
  EXPECT_FALSE(fs::exists(library.manager->key_store().model_key_path(testing::kServedModel)));
}

TEST_F(ModelDownloadTest, BodyLongerThanTheModelFails) {
  server_.set_mode(Serve::Overlong);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BrainErrorKind::Http);
  EXPECT_EQ(status().state, DownloadState::Failed);
  // The surplus must not be written. This overload of file_size throws if the file is missing, so
  // the check also requires that a partial file remains.
  EXPECT_LE(fs::file_size(library_.partial()), kModelSize);
}

class StalledDownloadTest : public ModelDownloadTest {
 protected:
  // Shortens only the read timeout, so the stall is noticed in half a second; the other timeouts
  // keep their defaults.
  StalledDownloadTest() : ModelDownloadTest(ModelHttpTimeouts{.download_read = 500ms}) {}
};

TEST_F(StalledDownloadTest, StalledBodyTimesOutAndKeepsWhatArrived) {
  server_.set_mode(Serve::Drip);
  // The 5 s gap after the first 100,000 bytes is ten times the read timeout, so the job gives up
  // before a second piece arrives.
  server_.set_drip(100'000, 5s);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BrainErrorKind::Http);
  EXPECT_EQ(status().state, DownloadState::Failed);
  // What arrived before the stall stays, resumable.
  ASSERT_TRUE(fs::exists(library_.partial()));
  const base::Bytes kept = testing::read_bytes(library_.partial());
  EXPECT_LE(kept.size(), 100'000U);
  // Whatever length was kept, its bytes must be the true start of the model, or a resumed download
  // would end in a digest mismatch.
  EXPECT_EQ(kept, prefix(kept.size()));
}

// A file-size limit set once the transfer is complete makes sealing fail after the new key was
// wrapped: nothing of the failed install may remain, so the next start re-seals the verified
// partial file without downloading it again.
TEST_F(ModelDownloadTest, FailedSealLeavesNoPackageOrKeyAndTheRetrySealsWithoutDownloading) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
  // with an error that the sealing code can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto result = download([&](std::uint64_t downloaded) {
    // Waits for the last byte, because the partial file itself is far larger than 64 KiB and an
    // earlier limit would break the download instead of the sealing.
    if (downloaded == kModelSize) {
      rlimit small = original;
      // Only the soft limit drops; with the hard limit untouched, the process can raise it again
      // afterwards. The limit covers the whole process, so it is restored before any further
      // checks or the retry.
      small.rlim_cur = 64 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
  });
  ::setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BrainErrorKind::Crypto);
  EXPECT_EQ(status().state, DownloadState::Failed);
  EXPECT_EQ(testing::file_names(library_.manager->vault_dir()), std::vector<std::string>{});
  // The master key outlives the failure; the key made for this model must be gone.
  EXPECT_EQ(testing::file_names(library_.manager->key_store().keys_dir()),
            std::vector<std::string>{"master.key"});
  EXPECT_EQ(testing::read_bytes(library_.partial()), server_.content());

  expect_installed(download());
  // Counts both runs: the single request belongs to the first, so the retry worked from the
  // partial file alone.
  EXPECT_EQ(server_.requests().size(), 1U);
}

}  // namespace
}  // namespace tavrix::brain
