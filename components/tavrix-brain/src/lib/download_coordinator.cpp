#include "tavrix/brain/download_coordinator.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tavrix::brain {

// The coordinator's maps, shared with the jobs it hands out so a job may end after the
// coordinator is gone. Lock order: statuses_mutex before controls_mutex.
struct DownloadJob::Shared {
  std::mutex statuses_mutex;  // guards statuses and running
  std::unordered_map<std::string, DownloadStatusInfo> statuses;
  std::unordered_set<std::string> running;  // models whose job has not ended yet

  std::mutex controls_mutex;  // guards controls
  std::unordered_map<std::string, DownloadControlCell> controls;

  mutable std::mutex observer_mutex;  // guards observer
  std::function<void(const DownloadStatusInfo&)> observer;
};

namespace {

double percent_of(std::uint64_t bytes, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return 0.0;
  return static_cast<double>(bytes) / static_cast<double>(*total) * 100.0;
}

}  // namespace

std::string_view download_state_name(DownloadState state) {
  switch (state) {
    case DownloadState::Idle:
      return "idle";
    case DownloadState::Downloading:
      return "downloading";
    case DownloadState::Paused:
      return "paused";
    case DownloadState::Cancelled:
      return "cancelled";
    case DownloadState::Verifying:
      return "verifying";
    case DownloadState::Encrypting:
      return "encrypting";
    case DownloadState::Installed:
      return "installed";
    case DownloadState::Failed:
      return "failed";
  }
  return "idle";
}

bool is_active(DownloadState state) {
  return state == DownloadState::Downloading || state == DownloadState::Verifying ||
         state == DownloadState::Encrypting;
}

base::OrderedJson serialize_download_status(const DownloadStatusInfo& status) {
  base::OrderedJson doc;
  doc["model_id"] = status.model_id;
  doc["state"] = std::string(download_state_name(status.state));
  doc["bytes_downloaded"] = status.bytes_downloaded;
  doc["total_bytes"] = base::json_optional(status.total_bytes);
  doc["percent"] = status.percent;
  doc["message"] = status.message;
  return doc;
}

DownloadJob& DownloadJob::operator=(DownloadJob&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    model_id_ = std::move(other.model_id_);
    control_ = std::move(other.control_);
  }
  return *this;
}

DownloadJob::~DownloadJob() {
  release();
}

void DownloadJob::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->statuses_mutex);
    shared_->running.erase(model_id_);
  }
  shared_.reset();
}

DownloadCoordinator::DownloadCoordinator() : shared_(std::make_shared<DownloadJob::Shared>()) {}

BrainResult<DownloadJob> DownloadCoordinator::begin_download(std::string_view model_id) {
  std::string id(model_id);
  // Held from the check to the new entry, so two starts cannot both pass.
  std::unique_lock statuses_lock(shared_->statuses_mutex);
  auto existing = shared_->statuses.find(id);
  if ((existing != shared_->statuses.end() && is_active(existing->second.state)) ||
      shared_->running.contains(id)) {
    return std::unexpected(BrainError::download_in_progress(id));
  }
  auto cell = std::make_shared<std::atomic<DownloadControl>>(DownloadControl::Run);
  {
    std::lock_guard controls_lock(shared_->controls_mutex);
    shared_->controls[id] = cell;  // a later request reaches only this job
  }
  shared_->running.insert(id);
  const DownloadStatusInfo status{
      .model_id = id,
      .state = DownloadState::Downloading,
      .bytes_downloaded = 0,
      .total_bytes = std::nullopt,
      .percent = 0.0,
      .message = "Connecting to verified distribution origin...",
  };
  shared_->statuses[id] = status;
  DownloadJob job(shared_, std::move(id), std::move(cell));
  statuses_lock.unlock();
  notify(status);
  return job;
}

void DownloadCoordinator::set_download_status(std::string_view model_id, DownloadState state,
                                              std::uint64_t bytes_downloaded,
                                              std::optional<std::uint64_t> total_bytes,
                                              std::string message) {
  DownloadStatusInfo status{
      .model_id = std::string(model_id),
      .state = state,
      .bytes_downloaded = bytes_downloaded,
      .total_bytes = total_bytes,
      .percent = percent_of(bytes_downloaded, total_bytes),
      .message = std::move(message),
  };
  {
    std::lock_guard lock(shared_->statuses_mutex);
    shared_->statuses.insert_or_assign(status.model_id, status);
  }
  notify(status);
}

void DownloadCoordinator::request(std::string_view model_id, DownloadControl control,
                                  DownloadState state, std::string_view message) {
  const std::string id(model_id);
  {
    std::lock_guard lock(shared_->controls_mutex);
    if (auto it = shared_->controls.find(id); it != shared_->controls.end()) {
      it->second->store(control);
    }
  }
  std::optional<DownloadStatusInfo> changed;
  {
    std::lock_guard lock(shared_->statuses_mutex);
    if (auto it = shared_->statuses.find(id); it != shared_->statuses.end()) {
      it->second.state = state;
      it->second.message = std::string(message);
      changed = it->second;
    }
  }
  if (changed) notify(*changed);
}

void DownloadCoordinator::set_status_observer(
    std::function<void(const DownloadStatusInfo&)> observer) {
  std::lock_guard lock(shared_->observer_mutex);
  shared_->observer = std::move(observer);
}

void DownloadCoordinator::notify(const DownloadStatusInfo& status) const {
  std::function<void(const DownloadStatusInfo&)> observer;
  {
    std::lock_guard lock(shared_->observer_mutex);
    observer = shared_->observer;
  }
  if (observer) observer(status);
}

void DownloadCoordinator::request_pause(std::string_view model_id) {
  request(model_id, DownloadControl::Pause, DownloadState::Paused,
          "Paused by user (resumable via HTTP Range)");
}

void DownloadCoordinator::request_cancel(std::string_view model_id) {
  request(model_id, DownloadControl::Cancel, DownloadState::Cancelled, "Download cancelled");
}

std::vector<DownloadStatusInfo> DownloadCoordinator::list_statuses() const {
  std::lock_guard lock(shared_->statuses_mutex);
  std::vector<DownloadStatusInfo> list;
  list.reserve(shared_->statuses.size());
  for (const auto& [id, status] : shared_->statuses) list.push_back(status);
  return list;
}

}  // namespace tavrix::brain
