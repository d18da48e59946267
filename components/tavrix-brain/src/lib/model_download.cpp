// The model download job: transfer into the partial file with Range resumption, digest check,
// and sealing into the vault under a new key.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <tuple>

#include "crypto/package_format.hpp"
#include "crypto/streaming_sealer.hpp"
#include "http_text.hpp"
#include "operation_locks.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/http.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"
#include "vault_install.hpp"

namespace tavrix::brain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "DOVRA-TAVRIX/0.1.0";
constexpr auto kReportInterval = std::chrono::milliseconds(120);
// Model files are large: reading the connection in big pieces keeps the reads, the partial-file
// writes and the loop around them few.
constexpr std::size_t kReceiveBufferBytes = std::size_t{1024} * 1024;

constexpr std::string_view kStreamingMessage = "Downloading verified weights...";

BrainError io_error(int code) {
  return BrainError::io(base::os_error_text(code));
}

// The length of the file at `path`, 0 when it is absent or cannot be queried.
std::uint64_t file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const std::filesystem::path& path) {
  (void)::unlink(path.c_str());
}

// Runs blocking vault work, turning an exception that escapes it into an Io error.
template <typename Work>
auto run_blocking(Work work) -> BrainResult<typename decltype(work())::value_type> {
  try {
    auto result = work();
    if (!result) return std::unexpected(BrainError::crypto(std::move(result).error()));
    return std::move(*result);
  } catch (const std::system_error& e) {
    return std::unexpected(BrainError::io(base::os_error_text(e.code())));
  } catch (const std::exception& e) {
    return std::unexpected(BrainError::io(e.what()));
  }
}

}  // namespace

// One run of the job for one model, from its registration to its end. Owned by the thread that
// runs it; the control cell is the only state shared with other threads.
class ModelManager::DownloadJobRun {
 public:
  DownloadJobRun(ModelManager& manager, const ModelCatalogEntry& entry, const DownloadJob& job,
                 const DownloadProgressCallback& progress)
      : manager_(manager),
        entry_(entry),
        job_(job),
        progress_(progress),
        partial_(manager.partial_download_path(entry)),
        total_(entry.download_bytes) {}

  BrainResult<std::filesystem::path> run() {
    TAVRIX_TRY(transfer());
    TAVRIX_TRY(verify());
    return seal();
  }

  // The sealer is stopped (and its package file removed) before the members it reads go.
  ~DownloadJobRun() { sealer_.reset(); }

 private:
  // Why a response stream was stopped from inside its callbacks.
  enum class Stop { None, RestartPlain, Pause, Cancel, Failed };

  void report_progress() {
    if (!progress_) return;
    try {
      progress_(downloaded_, total_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the caller's reporting is its own affair
    }
  }

  void set_status(DownloadState state, std::string message) {
    manager_.downloads_.set_download_status(entry_.id, state, downloaded_, total_,
                                            std::move(message));
  }

  BrainResult<void> transfer() {
    base::HttpClient client(base::HttpClientOptions{
        .user_agent = std::string(kUserAgent),
        .connect_timeout = manager_.timeouts_.download_connect,
        .read_timeout = manager_.timeouts_.download_read,
        .total_timeout = manager_.timeouts_.download_total,
        .transport = base::TransportRule::HttpsOnly,
        .receive_buffer_bytes = kReceiveBufferBytes,
    });
    std::uint64_t existing = file_length(partial_);
    if (existing > entry_.download_bytes) {
      remove_quietly(partial_);
      existing = 0;
    }
    downloaded_ = existing;
    if (existing != 0 && existing == entry_.download_bytes) {
      report_progress();  // complete already: straight to verification
      start_sealer(existing);
      if (sealer_) sealer_->source_complete(existing);
      return {};
    }

    Stop stop = stream_once(client, existing, /*may_restart=*/true);
    if (stop == Stop::RestartPlain) {
      // The server could not continue the partial file: start it over, once.
      remove_quietly(partial_);
      stop = stream_once(client, 0, /*may_restart=*/false);
    }
    switch (stop) {
      case Stop::None:
        return {};
      case Stop::Pause:
        sealer_.reset();
        set_status(DownloadState::Paused, "Paused (resumable)");
        return std::unexpected(BrainError::download_paused());
      case Stop::Cancel:
        sealer_.reset();
        remove_quietly(partial_);
        downloaded_ = 0;
        set_status(DownloadState::Cancelled, "Cancelled");
        return std::unexpected(BrainError::download_cancelled());
      case Stop::RestartPlain:
      case Stop::Failed:
        break;
    }
    return std::unexpected(std::move(*failure_));
  }

  // Sends one GET (with a range from `existing` when it is not 0) and streams its body into the
  // partial file.
  Stop stream_once(const base::HttpClient& client, std::uint64_t existing, bool may_restart) {
    base::HttpRequest request{.method = base::HttpMethod::Get, .url = entry_.download_url};
    if (existing != 0) request.range_first = existing;
    Stop stop = Stop::None;
    base::UniqueFd file;
    bool opened = false;
    auto fail = [&](BrainError error) {
      failure_ = std::move(error);
      stop = Stop::Failed;
      return false;
    };

    auto on_head = [&](long status, const base::HttpHeaders& headers) -> bool {
      const base::HttpResponse head{.status = status, .headers = headers};
      if (status == 416 && may_restart) {
        stop = Stop::RestartPlain;
        return false;
      }
      if (detail::is_error_status(status)) {
        return fail(BrainError::http(detail::http_status_error_text(status, entry_.download_url)));
      }
      const bool partial = status == 206;
      if (partial) {
        // The body must continue the partial file exactly where it ends.
        const auto range = head.header("content-range");
        const auto start = range ? detail::content_range_start(*range) : std::nullopt;
        if (start != existing) {
          if (may_restart) {
            stop = Stop::RestartPlain;
            return false;
          }
          return fail(BrainError::http("unexpected Content-Range " + range.value_or("(none)") +
                                       " for a request from byte " + std::to_string(existing)));
        }
      }
      const auto header_length = head.header("content-length");
      const auto length = header_length ? detail::parse_content_length(*header_length)
                                        : std::optional<std::uint64_t>();
      if (length) {
        const std::uint64_t base_bytes = partial ? existing : 0;
        if (__builtin_add_overflow(*length, base_bytes, &total_)) {
          return fail(BrainError::http("response length out of range: " + *header_length));
        }
      } else {
        total_ = entry_.download_bytes;
      }
      downloaded_ = partial ? existing : 0;
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (partial ? O_APPEND : O_TRUNC);
      int raw = ::open(partial_.c_str(), flags, 0666);
      if (raw < 0) return fail(io_error(errno));
      file.reset(raw);
      opened = true;
      start_sealer(downloaded_);
      report_progress();
      set_status(DownloadState::Downloading, std::string(kStreamingMessage));
      last_report_ = Clock::now();
      return true;
    };

    auto on_chunk = [&](std::string_view chunk) -> bool {
      switch (job_.control()) {
        case DownloadControl::Pause:
          stop = Stop::Pause;
          return false;
        case DownloadControl::Cancel:
          stop = Stop::Cancel;
          return false;
        case DownloadControl::Run:
          break;
      }
      // A body without a length may not grow the file past the size it must have.
      if (chunk.size() > total_ - std::min(total_, downloaded_)) {
        return fail(BrainError::http("the server sent more than the expected " +
                                     std::to_string(total_) + " bytes"));
      }
      if (auto written = base::write_all(file.get(), base::as_bytes(chunk)); !written) {
        return fail(BrainError::io(written.error().message()));
      }
      downloaded_ += chunk.size();
      if (sealer_) sealer_->source_grew(downloaded_);
      const auto now = Clock::now();
      if (now - last_report_ >= kReportInterval) {
        report_progress();
        set_status(DownloadState::Downloading, std::string(kStreamingMessage));
        last_report_ = now;
      }
      return true;
    };

    auto streamed = client.stream(request, on_chunk, on_head);
    // A cancelled file is removed by the caller.
    if (stop == Stop::RestartPlain || stop == Stop::Failed || stop == Stop::Cancel) return stop;
    if (stop == Stop::None && (!streamed || !opened)) {
      fail(BrainError::http(streamed ? "no response" : streamed.error().message()));
      return Stop::Failed;
    }
    // Every byte written reaches the system before the file counts as paused or complete.
    if (::close(file.release()) != 0) {
      fail(io_error(errno));
      return Stop::Failed;
    }
    if (stop == Stop::None) {
      report_progress();
      if (sealer_) sealer_->source_complete(downloaded_);
    }
    return stop;
  }

  // Seals the partial file while it is downloaded, when the catalogue says which digest it must
  // have: the package then only needs finishing once the digest is confirmed. Without a
  // sealer (no expected digest, or it could not start) the file is sealed after the transfer.
  void start_sealer(std::uint64_t available) {
    sealer_.reset();
    if (!entry_.expected_sha256) return;
    if (key_.empty()) {
      auto key = detail::new_model_key();
      if (!key) return;
      key_ = std::move(*key);
    }
    auto staged = detail::staged_package_path(manager_.package_path(entry_));
    if (!staged) return;
    std::string expected = *entry_.expected_sha256;
    for (char& c : expected) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    auto sealer = detail::StreamingSealer::start({.source = partial_,
                                                  .package = *staged,
                                                  .model_id = entry_.id,
                                                  .version = entry_.version,
                                                  .expected_size = total_,
                                                  .expected_sha256 = std::move(expected),
                                                  .key = key_.view(),
                                                  .env = {}},
                                                 available);
    if (sealer) sealer_ = std::move(*sealer);
    staged_ = *staged;
  }

  BrainResult<void> verify() {
    set_status(DownloadState::Verifying, "Verifying SHA-256 digest...");
    if (!entry_.expected_sha256) return {};
    const std::string& expected = *entry_.expected_sha256;
    std::string actual;
    if (sealer_) {
      auto digest = TAVRIX_TRY(run_blocking([&] { return sealer_->source_digest(); }));
      actual = std::move(digest.sha256);
      // A file of another size than the sealer expected cannot complete its package.
      if (digest.size != sealer_->expected_size()) sealer_.reset();
    } else {
      actual = TAVRIX_TRY(run_blocking([&] { return compute_sha256_file(partial_); }));
    }
    if (!detail::digest_text_equal(actual, expected)) {
      sealer_.reset();
      remove_quietly(partial_);
      return std::unexpected(
          BrainError::crypto(ModelCryptoError::integrity_mismatch(expected, std::move(actual))));
    }
    return {};
  }

  BrainResult<std::filesystem::path> seal() {
    set_status(DownloadState::Encrypting, "Encrypting into DOVRA TAVRIX vault...");
    std::filesystem::path package = manager_.package_path(entry_);
    TAVRIX_TRY(run_blocking([&]() -> CryptoResult<bool> {
      if (sealer_) {
        // The package was written beside the transfer; it only needs its key and its place.
        StagedModelKey key =
            TAVRIX_TRY(manager_.key_store_.stage_model_key(entry_.id, key_.view()));
        TAVRIX_TRY(sealer_->complete());
        sealer_.reset();
        TAVRIX_TRY(detail::commit_staged(staged_, package, key));
        return true;
      }
      base::SecretBytes key = TAVRIX_TRY(detail::new_model_key());
      TAVRIX_TRY(detail::install_sealed_package(manager_.key_store_, partial_, package, entry_.id,
                                                entry_.version, key.view()));
      return true;
    }));
    std::ignore = secure_wipe_and_remove(partial_);
    set_status(DownloadState::Installed, "Installed & Encrypted");
    return package;
  }

  ModelManager& manager_;
  const ModelCatalogEntry& entry_;
  const DownloadJob& job_;
  const DownloadProgressCallback& progress_;
  const std::filesystem::path partial_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_;
  Clock::time_point last_report_ = Clock::now();
  std::optional<BrainError> failure_;
  base::SecretBytes key_;  // the model key of a sealer's package
  std::filesystem::path staged_;
  std::unique_ptr<detail::StreamingSealer> sealer_;
};

BrainResult<std::filesystem::path> ModelManager::run_model_download(
    std::string_view model_id, NetworkAccess network, const DownloadProgressCallback& progress) {
  if (network == NetworkAccess::Blocked) return std::unexpected(BrainError::offline_blocked());
  auto entry = find_entry(model_id);
  if (!entry) return std::unexpected(BrainError::model_not_found(std::string(model_id)));
  std::filesystem::path package = package_path(*entry);
  if (detail::entry_exists(package) && key_store_.load_model_key(model_id)) return package;
  const std::filesystem::path plain = plaintext_path(*entry);
  if (auto made = base::create_dirs(plain.parent_path(), 0777); !made) {
    return std::unexpected(BrainError::io(made.error().message()));
  }
  DownloadJob job = TAVRIX_TRY(downloads_.begin_download(entry->id));
  // A seal or delete of the model that is under way finishes first.
  OperationLocks::Guard guard = locks_->acquire_for_download(entry->id);

  DownloadJobRun run(*this, *entry, job, progress);
  auto result = run.run();
  if (!result && result.error().kind() != BrainErrorKind::DownloadPaused &&
      result.error().kind() != BrainErrorKind::DownloadCancelled) {
    downloads_.set_download_status(entry->id, DownloadState::Failed, 0, entry->download_bytes,
                                   result.error().message());
  }
  return result;
}

BrainResult<std::filesystem::path> ModelManager::download_model(
    std::string_view model_id, base::OperatingMode mode, const DownloadProgressCallback& progress) {
  return run_model_download(
      model_id,
      mode == base::OperatingMode::Offline ? NetworkAccess::Blocked : NetworkAccess::Allowed,
      progress);
}

void ModelManager::pause_download(std::string_view model_id) {
  downloads_.request_pause(model_id);
}

void ModelManager::cancel_download(std::string_view model_id, WipePartial wipe) {
  downloads_.request_cancel(model_id);
  if (wipe == WipePartial::No) return;
  if (auto entry = find_entry(model_id)) remove_quietly(partial_download_path(*entry));
}

}  // namespace tavrix::brain
