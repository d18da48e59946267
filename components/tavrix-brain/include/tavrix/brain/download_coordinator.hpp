#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/brain/brain_error.hpp"

namespace tavrix::brain {

// Where a model's download stands. Downloading, Verifying and Encrypting are active.
enum class DownloadState : std::uint8_t {
  Idle,
  Downloading,
  Paused,
  Cancelled,
  Verifying,
  Encrypting,
  Installed,
  Failed,
};

// "idle", "downloading", "paused", "cancelled", "verifying", "encrypting", "installed",
// "failed".
std::string_view download_state_name(DownloadState state);
// Downloading, Verifying or Encrypting.
bool is_active(DownloadState state);

// The last reported status of one model's download.
struct DownloadStatusInfo {
  std::string model_id;
  DownloadState state = DownloadState::Idle;
  std::uint64_t bytes_downloaded = 0;
  std::optional<std::uint64_t> total_bytes;
  double percent = 0.0;  // bytes / total * 100 when total is known and not 0, else 0; not clamped
  std::string message;

  bool operator==(const DownloadStatusInfo&) const = default;
};

// The JSON object: model_id, state (its name), bytes_downloaded, total_bytes (or null),
// percent, message.
base::OrderedJson serialize_download_status(const DownloadStatusInfo& status);

// What the pause and cancel commands ask of a running download.
enum class DownloadControl : std::uint8_t { Run, Pause, Cancel };

// The control value shared between the coordinator and one running job; read and written
// atomically, without a lock.
using DownloadControlCell = std::shared_ptr<std::atomic<DownloadControl>>;

class DownloadCoordinator;

// One running download job's registration, returned by begin_download. While it lives, the
// coordinator refuses a new download of the model whatever the model's visible status says;
// destroying it (the job has ended, on any path) lifts that. Move-only; owned by the job.
class DownloadJob {
 public:
  DownloadJob(DownloadJob&& other) noexcept = default;
  DownloadJob& operator=(DownloadJob&& other) noexcept;
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;
  ~DownloadJob();

  [[nodiscard]] const std::string& model_id() const { return model_id_; }
  // The job's control cell (the coordinator holds another reference).
  [[nodiscard]] const DownloadControlCell& control_cell() const { return control_; }
  // The current control value (an atomic load).
  [[nodiscard]] DownloadControl control() const { return control_->load(); }

 private:
  friend class DownloadCoordinator;
  struct Shared;
  DownloadJob(std::shared_ptr<Shared> shared, std::string model_id, DownloadControlCell control)
      : shared_(std::move(shared)), model_id_(std::move(model_id)), control_(std::move(control)) {}
  void release();

  std::shared_ptr<Shared> shared_;
  std::string model_id_;
  DownloadControlCell control_;
};

// The in-memory meeting point between running model downloads and the commands that watch or
// steer them: each model's last status and its control cell. Entries are only inserted or
// replaced, never removed; ids are matched exactly. Nothing is persisted. Thread-safe; no
// operation fails or blocks on I/O.
class DownloadCoordinator {
 public:
  DownloadCoordinator();

  // Registers a new job for the model and returns it with a fresh control cell (Run); the
  // model's status becomes Downloading, 0 bytes, "Connecting to verified distribution
  // origin...". Fails with DownloadInProgress ("Download already in progress for {id}") while the
  // model's status is active or an earlier job for it is still running. Of concurrent calls for
  // one model exactly one succeeds.
  BrainResult<DownloadJob> begin_download(std::string_view model_id);

  // Replaces the model's status entry; percent is computed here.
  void set_download_status(std::string_view model_id, DownloadState state,
                           std::uint64_t bytes_downloaded, std::optional<std::uint64_t> total_bytes,
                           std::string message);

  // Asks the model's job to pause (stores Pause in its cell) and marks an existing status entry
  // Paused, "Paused by user (resumable via HTTP Range)", keeping its counts. Creates nothing.
  void request_pause(std::string_view model_id);
  // The same with Cancel, Cancelled and "Download cancelled".
  void request_cancel(std::string_view model_id);

  // A copy of every status entry, in no particular order.
  [[nodiscard]] std::vector<DownloadStatusInfo> list_statuses() const;

  // Called with a copy of each status entry as it is written (by begin_download,
  // set_download_status and the two requests), on the writer's thread and outside the
  // coordinator's locks. Replaces an earlier observer; an empty one removes it.
  void set_status_observer(std::function<void(const DownloadStatusInfo&)> observer);

 private:
  void request(std::string_view model_id, DownloadControl control, DownloadState state,
               std::string_view message);
  void notify(const DownloadStatusInfo& status) const;

  std::shared_ptr<DownloadJob::Shared> shared_;
};

}  // namespace tavrix::brain
