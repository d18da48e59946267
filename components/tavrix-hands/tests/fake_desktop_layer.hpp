#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavrix/hands/desktop_layer.hpp"

namespace tavrix::hands {

// A desktop layer held in memory: fixed entries and defaults, launches recorded (or refused).
class FakeDesktopLayer final : public DesktopLayer {
 public:
  struct Started {
    std::string id;
    std::vector<std::string> uris;
    friend bool operator==(const Started&, const Started&) = default;
  };

  std::vector<DesktopEntry> entries;             // the visible ones
  std::map<std::string, DesktopEntry> defaults;  // content type -> handler
  std::optional<std::string> launch_error;       // set: every launch fails with it

  [[nodiscard]] std::vector<DesktopEntry> visible_entries() const override { return entries; }
  [[nodiscard]] std::optional<DesktopEntry> default_handler(
      std::string_view content_type) const override {
    auto it = defaults.find(std::string(content_type));
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::expected<void, std::string> launch(
      const DesktopEntry& entry, const std::vector<std::string>& uris) const override {
    std::lock_guard lock(mutex_);
    if (launch_error) return std::unexpected(*launch_error);
    started_.push_back({entry.id, uris});
    return {};
  }

  [[nodiscard]] std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;  // guards started_
  mutable std::vector<Started> started_;
};

}  // namespace tavrix::hands
