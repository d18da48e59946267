#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrix::brain {

// A cached answer and the model that gave it.
struct CachedReplyHit {
  std::string reply;
  std::string model_id;
  bool operator==(const CachedReplyHit&) const = default;
};

// The monotonic clock the cache ages its entries by; tests give their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Answers to first, harmless questions kept in memory for a while, so an identical question
// is answered without a model call. Only requests that pass is_safe_to_cache may be read from
// or stored in it; keys carry the operating mode. Nothing is written to disk.
//
// Thread-safe: each call takes the map's lock for one lookup, one eviction scan or one
// insertion; the lock is never held while waiting for anything else. No call fails.
class SafeResponseCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::chrono::seconds kDefaultTimeToLive{600};
  // Requests longer than this many bytes (after lower-casing) are never cached.
  static constexpr std::size_t kMaxCachedRequestBytes = 240;

  explicit SafeResponseCache(std::size_t max_entries = kDefaultCapacity,
                             std::chrono::nanoseconds ttl = kDefaultTimeToLive,
                             MonotonicClock clock = {});
  SafeResponseCache(const SafeResponseCache&) = delete;
  SafeResponseCache& operator=(const SafeResponseCache&) = delete;

  // "{prefix}::{request}" with the request trimmed of Unicode white space, lower-cased and its
  // inner runs of white space made single spaces. Pure.
  static std::string normalize_key(std::string_view prefix, std::string_view request);
  // False when the request has personal context, contains (anywhere, after lower-casing) one of
  // the time-dependent, action-like or secret-related words, or is longer than
  // kMaxCachedRequestBytes once lower-cased. Pure.
  static bool is_safe_to_cache(std::string_view request, bool has_personal_context);

  // The entry under `key` while it is at most ttl old (it stays, its age not renewed); an older
  // entry is removed and missed.
  [[nodiscard]] std::optional<CachedReplyHit> get(const std::string& key);
  // Stores (or replaces, renewing its age) the entry under `key`. When the map already holds
  // max_entries entries, the oldest is evicted first, even when `key` is among them.
  void put(std::string key, std::string reply, std::string model_id);

  // How many entries the map holds now, expired ones included.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t max_entries() const { return max_entries_; }
  [[nodiscard]] std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  struct CachedReply {
    std::string reply;
    std::string model_id;
    std::chrono::steady_clock::time_point stored_at;
  };

  const std::size_t max_entries_;
  const std::chrono::nanoseconds ttl_;
  const MonotonicClock clock_;
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, CachedReply> entries_;
};

}  // namespace tavrix::brain
