/*
 * Pins down three text rules of the agent: choosing a tone hint, telling questions from commands,
 * and storing style corrections as preferences. The first two are tables of requests and expected
 * results passed straight to the function. The third runs against a store that the fixture opens
 * before each test, because the outcome can only be seen by listing what was stored. Many rows are
 * near misses of one another, so a small change to the matching shows up as one named request.
 */
#include "tavrix/agent/conversation_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::agent {
namespace {

// The literal is split after \x93 because a hex escape takes in every hex digit that follows, so a
// "2" right behind it would become part of the escape.
constexpr std::string_view kHurried =
    "User seems pressed for time \xE2\x80\x94 give the answer or action immediately in "
    "1\xE2\x80\x93"
    "2 crisp sentences.";
constexpr std::string_view kFrustrated =
    "User sounds frustrated \xE2\x80\x94 acknowledge smoothly without being melodramatic, and "
    "focus directly on fixing the problem.";
constexpr std::string_view kUpbeat =
    "User sounds upbeat \xE2\x80\x94 match their energy briefly with confident warmth and light "
    "wit.";
constexpr std::string_view kDefault =
    "Respond naturally, concisely, and directly like a trusted personal assistant.";

TEST(DetectUserToneTest, HintTextsAreExact) {
  EXPECT_EQ(detect_user_tone("hurry"), kHurried);
  EXPECT_EQ(detect_user_tone("stuck"), kFrustrated);
  EXPECT_EQ(detect_user_tone("!"), kUpbeat);
  EXPECT_EQ(detect_user_tone("hello"), kDefault);
  // Sizes are in bytes, not characters: each dash takes three bytes in UTF-8, so the 91 characters
  // of kHurried make 95.
  EXPECT_EQ(kHurried.size(), 95u);
  EXPECT_EQ(kFrustrated.size(), 117u);
  EXPECT_EQ(kUpbeat.size(), 86u);
  EXPECT_EQ(kDefault.size(), 77u);
}

TEST(DetectUserToneTest, FirstMatchingGroupWinsOnTheLowerCasedText) {
  // Matching works inside words: "insurgent" contains "urgent" and "unstuck" contains "stuck".
  // "It's BROKEN!" shows frustration winning over the "!" that alone gives the upbeat hint, and a
  // typographic apostrophe in "doesn't" misses the frustrated group.
  const struct {
    std::string_view request;
    std::string_view hint;
  } cases[] = {
      {"Send it ASAP", kHurried},
      {"I need this RIGHT NOW", kHurried},
      {"Quickly, what's the time", kHurried},
      {"hurry, this is annoying", kHurried},
      {"The insurgent army", kHurried},
      {"It's BROKEN!", kFrustrated},
      {"I'm so frustrated", kFrustrated},
      {"This is frustrating", kFrustrated},
      {"The app doesn't work", kFrustrated},
      {"We are unstuck now", kFrustrated},
      {"It doesn\u2019t work", kDefault},
      {"Thanks!", kUpbeat},
      {"GREAT NEWS everyone", kUpbeat},
      {"I'm excited about it", kUpbeat},
      {"That is Awesome", kUpbeat},
      {"What is the weather", kDefault},
      {"", kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_user_tone(c.request), c.hint) << c.request;
  }
}

TEST(ConversationalQueryTest, QuestionsAndExplanationRequests) {
  // Surrounding white space, including Unicode spaces such as U+3000, doesn't count, so "explain
  // " fails just like "explain". An opening word must stand alone and have text after it: "What is
  // DNS" passes, "What's DNS" and "Whatsapp my brother" do not.
  const struct {
    std::string_view request;
    bool conversational;
  } cases[] = {
      {"What is DNS", true},
      {"Tell me about the moon", true},
      {"  Why?  ", true},
      {"Is it raining?", true},
      {"In 1990 who won", true},
      {"in which year", true},
      {"explain it", true},
      {"SUMMARIZE this page", true},
      {"list my files", true},
      {"describe the plan", true},
      {"How do I", true},
      {"\u3000Who is there", true},
      {"What's DNS", false},
      {"Whatsapp my brother", false},
      {"Inside the box", false},
      {"explain", false},
      {"explain   ", false},
      {"who", false},
      {"Open Safari", false},
      {"?!", false},
      {"", false},
      {" \t\n\u2003", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_conversational_query(c.request), c.conversational)
        << "'" << c.request << "'";
  }
}

// A real memory store in a temporary folder.
class CorrectionLearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = memory::TavrixMemory::open(dir_ / "tavrix_memory.sqlite", dir_ / "memory.key");
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences an empty
    // memory_.
    ASSERT_TRUE(opened) << opened.error().message();
    memory_.emplace(std::move(*opened));
  }

  std::vector<memory::MemoryItem> memories() {
    auto items = memory_->list_memories(-1);
    // ASSERT_TRUE can't be used in a function that returns a value. The failure recorded here
    // keeps the empty fallback from passing as an empty store.
    EXPECT_TRUE(items) << items.error().message();
    return items ? *items : std::vector<memory::MemoryItem>{};
  }

  // Must stay declared before memory_: members are destroyed in reverse order, so the store goes
  // before its folder object.
  testing::TempDir dir_;
  std::optional<memory::TavrixMemory> memory_;
};

TEST_F(CorrectionLearningTest, StoresCorrectionsAsTypedAsStylePreferences) {
  // "recall me later" is stored because it contains "call me ", so phrases are found inside words
  // too.
  const std::vector<std::string> corrections = {
      "From now on, keep answers shorter",
      "Always reply in Spanish",
      "please ALWAYS RESPOND with bullet points",
      "Keep Answers Shorter",
      "Be more concise",
      "Don't be so long",
      "I prefer short answers",
      "You can call me Sam",
      "recall me later",
  };
  for (const std::string& text : corrections) {
    maybe_learn_user_correction(*memory_, text);
  }
  std::vector<std::string> stored;
  for (const memory::MemoryItem& item : memories()) {
    EXPECT_EQ(item.category, "learned_preference");
    EXPECT_EQ(item.tags, "correction feedback conversation_style");
    stored.push_back(item.content);
  }
  // Both lists are sorted so that the order in which the store lists its items doesn't matter,
  // while a missing, doubled or altered text still fails.
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected = corrections;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

TEST_F(CorrectionLearningTest, OtherRequestsStoreNothing) {
  for (std::string_view text : {"Just call me", "I prefer", "What is the weather",
                                "Don\u2019t be so long", "", "keep answers short"}) {
    maybe_learn_user_correction(*memory_, text);
  }
  EXPECT_TRUE(memories().empty());
}

TEST_F(CorrectionLearningTest, StoreRefusalsAreDroppedSilently) {
  // A secret is refused by the store's filter; the call still returns normally.
  maybe_learn_user_correction(*memory_, "From now on my password is hunter2");
  EXPECT_TRUE(memories().empty());

  // The next text holds phrases that are stored in the first test, so an empty store here comes
  // from the preference and not from a failed match.
  ASSERT_TRUE(memory_->set_preference("learning_enabled", "false"));
  maybe_learn_user_correction(*memory_, "From now on, be more concise");
  EXPECT_TRUE(memories().empty());
}

}  // namespace
}  // namespace tavrix::agent
