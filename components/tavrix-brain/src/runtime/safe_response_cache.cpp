/*
 * Keeps model replies in memory for a limited time, keyed by a prefix and the normalized request.
 * Storing and finding take the key as given, so callers must build it with the same normalization
 * and do the safety check themselves. One mutex guards the entries, and the clock is read while it
 * is held.
 */
#include "tavrix/brain/safe_response_cache.hpp"

#include <fmt/format.h>
#include <array>

#include "tavrix/base/unicode.hpp"

namespace tavrix::brain {

namespace {

// Words that make an answer personal, time-dependent, action-like or secret-related. Matched as
// plain substrings of the lower-cased request, so "know" holds "now" and "newsletter" "news".
constexpr std::array<std::string_view, 18> kUnsafeWords = {
    "now",   "today",   "time",  "weather", "latest",   "news",     "price",    "my ",    "open ",
    "send ", "message", "email", "delete",  "organize", "remember", "password", "secret", "token"};

}  // namespace

SafeResponseCache::SafeResponseCache(std::size_t max_entries, std::chrono::nanoseconds ttl,
                                     MonotonicClock clock)
    : max_entries_(max_entries),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {}

// Case and white space do not tell requests apart: prefix "p" with "  What IS   Rust? " gives
// "p::what is rust?". Punctuation stays significant.
std::string SafeResponseCache::normalize_key(std::string_view prefix, std::string_view request) {
  const std::string lowered = base::to_lower_full(base::trim(request));
  std::string joined;
  for (std::string_view word : base::split_white_space(lowered)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return fmt::format("{}::{}", prefix, joined);
}

bool SafeResponseCache::is_safe_to_cache(std::string_view request, bool has_personal_context) {
  if (has_personal_context) return false;
  const std::string lowered = base::to_lower_full(request);
  for (std::string_view word : kUnsafeWords) {
    if (lowered.find(word) != std::string::npos) return false;
  }
  // The limit counts bytes of the lower-cased text, not characters, and a request of exactly that
  // size passes.
  return lowered.size() <= kMaxCachedRequestBytes;
}

std::optional<CachedReplyHit> SafeResponseCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const auto now = clock_();
  // A clock reading at or before the stored time counts as age zero, never as a negative age. A
  // hit does not renew the stored time, so an entry expires by its age since it was put.
  const auto age = now > found->second.stored_at ? now - found->second.stored_at
                                                 : std::chrono::steady_clock::duration::zero();
  if (age <= ttl_) return CachedReplyHit{found->second.reply, found->second.model_id};
  entries_.erase(found);
  return std::nullopt;
}

void SafeResponseCache::put(std::string key, std::string reply, std::string model_id) {
  std::lock_guard lock(mutex_);
  // The emptiness test matters when the maximum is 0: without it, erase would be given end(). Such
  // a cache still holds the latest reply.
  if (!entries_.empty() && entries_.size() >= max_entries_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(std::move(key),
                            CachedReply{std::move(reply), std::move(model_id), clock_()});
}

std::size_t SafeResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavrix::brain
