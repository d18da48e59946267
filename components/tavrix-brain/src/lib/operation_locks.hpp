#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrix/brain/model_manager.hpp"

namespace tavrix::brain {

// One lock per model id, shared by the operations that write a model's files: its download
// (from registration to its end), sealing and deletion. A seal or delete finding the model's
// download running fails with DownloadInProgress; any other meeting waits for the holder.
class ModelManager::OperationLocks {
 public:
  enum class Holder { Download, Exclusive };

  // Holds the model's lock until destroyed. Move-only.
  class Guard {
   public:
    Guard(OperationLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(id_);
    }

   private:
    OperationLocks* owner_;
    std::string id_;
  };

  // For sealing and deletion: waits while another seal or delete holds the model.
  BrainResult<Guard> acquire_exclusive(std::string_view model_id);
  // For a download that has passed begin_download: waits until no seal or delete holds the model.
  Guard acquire_for_download(std::string_view model_id);

 private:
  void release(const std::string& model_id);

  std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  std::unordered_map<std::string, Holder> held_;
};

}  // namespace tavrix::brain
