#include "tavrix/brain/safe_response_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrix::brain {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A cache whose clock the test moves by hand.
struct ClockedCache {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000h);
  SafeResponseCache cache{SafeResponseCache::kDefaultCapacity,
                          SafeResponseCache::kDefaultTimeToLive, [now = now] { return *now; }};
  void advance(std::chrono::nanoseconds by) { *now += by; }
};

TEST(SafeResponseCacheTest, KeysAreTheModeAndTheTrimmedLowerCasedWords) {
  EXPECT_EQ(SafeResponseCache::normalize_key("offline", "  What IS   a haiku? "),
            "offline::what is a haiku?");
  EXPECT_EQ(SafeResponseCache::normalize_key("offline", "what is a haiku?"),
            SafeResponseCache::normalize_key("offline", "\tWHAT is a Haiku?\n"));
  EXPECT_EQ(SafeResponseCache::normalize_key("online", "What is a haiku?"),
            "online::what is a haiku?");
  // Unicode white space and case: a no-break space separates, "ÉTÉ" lowers to "été".
  EXPECT_EQ(SafeResponseCache::normalize_key("p2p", "\u00a0ÉTÉ\u3000chaud\u2003"),
            "p2p::été chaud");
  EXPECT_EQ(SafeResponseCache::normalize_key("offline", "   "), "offline::");
}

TEST(SafeResponseCacheTest, RefusesPersonalTimelyActionAndSecretRequests) {
  struct Case {
    std::string request;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"do you know python?", false},  // "now" inside "know"
      {"what time is it", false},
      {"tell me my name", false},
      {"open safari", false},
      {"what is tokenization?", false},
      {"show me the newsletter", false},
      {"TODAY'S WEATHER", false},
      {"Latest price", false},
      {"please REMEMBER this", false},
      {"send a message", false},
      {"email", false},
      {"delete it", false},
      {"organize", false},
      {"password", false},
      {"a secret", false},
      {"opening hours of museums", true},  // "open" without a following space
      {"define entropy", true},
      {"my", true},  // "my " needs its space
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeResponseCache::is_safe_to_cache(c.request, false), c.safe) << c.request;
  }
  // The length counts bytes of the lower-cased text: "İ" (2 bytes) lowers to "i̇" (3 bytes), so 80
  // of them are 240 bytes and 81 are too long, though only 162 bytes as given.
  std::string dotted;
  for (int i = 0; i < 80; ++i) dotted += "\u0130";
  EXPECT_TRUE(SafeResponseCache::is_safe_to_cache(dotted, false));
  EXPECT_FALSE(SafeResponseCache::is_safe_to_cache(dotted + "\u0130", false));
  EXPECT_FALSE(SafeResponseCache::is_safe_to_cache("define entropy", true));
}

TEST(SafeResponseCacheTest, AnEntryLivesExactlySixHundredSeconds) {
  ClockedCache clocked;
  clocked.cache.put("offline::hi", "Hello!", "dovra-tavrix-core");
  clocked.advance(600s);
  const auto hit = clocked.cache.get("offline::hi");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (CachedReplyHit{"Hello!", "dovra-tavrix-core"}));
  // A hit does not renew the age.
  clocked.advance(1ms);
  EXPECT_FALSE(clocked.cache.get("offline::hi"));
  EXPECT_EQ(clocked.cache.size(), 0U);  // the expired entry was removed on that read
  EXPECT_FALSE(clocked.cache.get("offline::other"));
}

TEST(SafeResponseCacheTest, StoringAgainRenewsTheEntryAndKeepsItsModel) {
  ClockedCache clocked;
  clocked.cache.put("k", "first", "dovra-tavrix-nano");
  clocked.advance(500s);
  clocked.cache.put("k", "second", "dovra-tavrix-smart");
  clocked.advance(500s);
  EXPECT_EQ(clocked.cache.get("k"), (CachedReplyHit{"second", "dovra-tavrix-smart"}));
}

TEST(SafeResponseCacheTest, AFullMapEvictsTheOldestBeforeEveryStore) {
  ClockedCache clocked;
  for (int i = 0; i < 64; ++i) {
    clocked.cache.put("k" + std::to_string(i), "r", "m");
    clocked.advance(1s);
  }
  ASSERT_EQ(clocked.cache.size(), 64U);

  clocked.cache.put("k64", "r", "m");  // a 65th key: the oldest (k0) goes
  EXPECT_EQ(clocked.cache.size(), 64U);
  EXPECT_FALSE(clocked.cache.get("k0"));
  EXPECT_TRUE(clocked.cache.get("k1"));

  clocked.cache.put("k10", "new", "m");  // an existing key: k1 still goes, k10 is replaced
  EXPECT_EQ(clocked.cache.size(), 63U);
  EXPECT_FALSE(clocked.cache.get("k1"));
  EXPECT_EQ(clocked.cache.get("k10")->reply, "new");
}

}  // namespace
}  // namespace tavrix::brain
