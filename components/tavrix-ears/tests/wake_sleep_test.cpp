#include "tavrix/ears/wake_sleep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrix::ears {
namespace {

struct PhraseCase {
  std::string text;
  bool wake;
  bool sleep;
  std::string command;
};

TEST(WakeSleepTest, ExamplesWithTheDefaultPhrases) {
  const std::vector<PhraseCase> cases = {
      {"Hey, Dovra Tavrix! Open Safari.", true, false, "open safari"},
      {"Open Safari", false, false, "Open Safari"},
      {"  Open   Safari \n", false, false, "Open   Safari"},  // the input itself, only trimmed
      // Sleep and wake at once: "dovra tavrix" opens the sleep phrase.
      {"dovra tavrix turn off yourself", true, true, "turn off yourself"},
      {"please hey tavrix open mail", true, false, "open mail"},
      {"they tavrix", true, false, ""},  // inside a longer word
      // List order decides, not position: the configured phrase comes first in the list.
      {"hey tavrix zto mcqon prqyag open notes", true, false, "open notes"},
      {"Hey DovraTavrix, what time is it?", true, false, "what time is it"},
      {"VEDIRAVADEV: status", true, false, "status"},
      // Punctuation of any script separates words; upper case of any script is folded.
      {"HEY—TAVRIX…ÖFFNE Safari", true, false, "öffne safari"},
      {"please Tavrix turn off now", false, true, "please Tavrix turn off now"},
      {"turn off yourself", false, true, "turn off yourself"},
      {"turn offyourself", false, false, "turn offyourself"},
      {"", false, false, ""},
  };
  for (const PhraseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const WakeSleepAnalysis got =
        analyze_wake_and_sleep(c.text, kDefaultWakePhrase, kDefaultSleepPhrase);
    EXPECT_EQ(got.wake_word_detected, c.wake);
    EXPECT_EQ(got.sleep_directive_detected, c.sleep);
    EXPECT_EQ(got.cleaned_command, c.command);
  }
}

TEST(WakeSleepTest, ConfiguredPhrasesAreMatchedAsGiven) {
  // A configured phrase is not normalised, so one with upper case or punctuation never matches.
  EXPECT_FALSE(analyze_wake_and_sleep("ok computer go", "OK Computer", "x").wake_word_detected);
  const WakeSleepAnalysis got =
      analyze_wake_and_sleep("OK, computer: go!", "ok computer", "sleep now");
  EXPECT_TRUE(got.wake_word_detected);
  EXPECT_EQ(got.cleaned_command, "go");
  EXPECT_TRUE(analyze_wake_and_sleep("Sleep... NOW", "x", "sleep now").sleep_directive_detected);
}

TEST(WakeSleepTest, NormalisationKeepsLettersAndDigitsOfEveryScript) {
  // "İ" lower-cases to "i" and a combining dot, which is neither letter nor digit.
  EXPECT_EQ(normalize_for_phrases("  İstanbul,\tΣΟΦΙΑ;  ٣ apples!! "), "i stanbul σοφια ٣ apples");
  EXPECT_EQ(normalize_for_phrases("a\xFF"
                                  "b"),
            "a b");  // an invalid byte is a separator
}

}  // namespace
}  // namespace tavrix::ears
