#pragma once

#include <filesystem>

namespace tavrix::brain {

// Owns a decrypted runtime copy of a model and wipes it (secure_wipe_and_remove) exactly once:
// at cleanup() or when destroyed, whichever comes first. Wipe failures are ignored. Move-only;
// one holder at a time.
class DecryptedRuntimeLease {
 public:
  explicit DecryptedRuntimeLease(std::filesystem::path path) : path_(std::move(path)) {}
  DecryptedRuntimeLease(DecryptedRuntimeLease&& other) noexcept;
  DecryptedRuntimeLease& operator=(DecryptedRuntimeLease&& other) noexcept;
  DecryptedRuntimeLease(const DecryptedRuntimeLease&) = delete;
  DecryptedRuntimeLease& operator=(const DecryptedRuntimeLease&) = delete;
  ~DecryptedRuntimeLease() { cleanup(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool wiped() const { return wiped_; }

  // Wipes the copy if that has not happened yet.
  void cleanup();

 private:
  std::filesystem::path path_;
  bool wiped_ = false;
};

}  // namespace tavrix::brain
