#include "tavrix/voice/voice_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/voice/local_voice_engine.hpp"

namespace tavrix::voice {
namespace {

VoiceOption espeak(std::string id, std::string name, std::string locale) {
  return {std::move(id),
          std::move(name),
          std::move(locale),
          "Linux Native Speech (Offline)",
          "espeak-ng (GPL-3.0-or-later)",
          true};
}

VoiceOption say(const std::string& name, std::string locale) {
  return {name, name, std::move(locale), "macOS Native Speech (Offline)", "macOS Platform SDK",
          true};
}

// The layout of espeak-ng 1.51's `--voices=en`.
constexpr std::string_view kEspeakListing =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 3  en-uk           --/M      english-mb-en1     mb/mb-en1            (en-gb 3)(en 2)\n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb "
    "4)(en 5)\n"
    " 9  en              --/F      en-german-1        mb/mb-de1-en         \n"
    " 5  en-029          --/M      English_(Caribbean) gmw/en-029           (en 10)\n"
    " 5  variant         --/M      Storm              !v/Storm             (en-us 5)\n"
    " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc        \r\n"
    " 5  en-             --/M      Broken             gmw/broken\n"
    "\n"
    " x  en-us           --/M      NotAVoice          gmw/x\n"
    " 5  en-us\n";

TEST(VoiceListTest, EspeakListing) {
  EXPECT_EQ(parse_espeak_voices(kEspeakListing),
            (std::vector<VoiceOption>{
                espeak("gmw/en", "English (Great Britain)", "en_GB"),
                espeak("gmw/en-US", "English (America)", "en_US"),
                espeak("gmw/en-GB-x-rp", "English (Received Pronunciation)", "en_GB"),
                espeak("gmw/en-029", "English (Caribbean)", "en_029"),
                espeak("gmw/en-US-nyc", "English (America, New York City)", "en_US"),
            }));
  EXPECT_TRUE(parse_espeak_voices("").empty());
}

TEST(VoiceListTest, SayListing) {
  const std::string listing =
      "Alex                en_US    # Most people recognize me by my voice.\n"
      "Amelie              fr_CA    # Bonjour, je m'appelle Amelie.\n"
      "Eddy (English (US)) en_US # greeting\n"
      "  Daniel   en_GB#no blank before the mark\n"
      "Grandma (German (Germany)) de_DE    # Hallo!\n"
      "Bad News            en_US\n"
      "OnlyLocale # one word\n"
      "Tiny en # locale too short\n"
      "Moira en_IE # Hello #2\n";
  EXPECT_EQ(parse_say_voices(listing), (std::vector<VoiceOption>{
                                           say("Alex", "en_US"),
                                           say("Eddy (English (US))", "en_US"),
                                           say("Daniel", "en_GB"),
                                           say("Moira", "en_IE"),
                                       }));
}

TEST(VoiceListTest, RecordsAsJson) {
  EXPECT_EQ(base::dump_compact(serialize_voice_option(fallback_voice())),
            R"({"id":"default","name":"System Default Voice","locale":"en_US",)"
            R"("backend":"Native OS TTS","license":"OS SDK","commercial_safe":true})");
  EXPECT_EQ(base::dump_compact(serialize_voice_config(VoiceConfig{})),
            R"({"enabled":true,"selected_voice":"Samantha","rate_wpm":185})");
  EXPECT_EQ(base::dump_compact(serialize_speech_result(
                {.spoken = false, .text = "Hi.", .voice = "Samantha", .backend = "muted"})),
            R"({"spoken":false,"text":"Hi.","voice":"Samantha","backend":"muted","latency_ms":0})");
  EXPECT_EQ(VoiceError::io("boom").message(), "I/O error: boom");
}

TEST(VoiceListTest, RealEspeakNg) {
  LocalVoiceEngine engine;
  const std::vector<VoiceOption> voices = engine.list_say_voices();
  EXPECT_NE(
      std::find(voices.begin(), voices.end(), espeak("gmw/en-US", "English (America)", "en_US")),
      voices.end());
  for (const VoiceOption& v : voices) {
    EXPECT_FALSE(v.id.starts_with("mb/")) << v.id;
    EXPECT_TRUE(v.locale.starts_with("en_")) << v.locale;
  }
}

}  // namespace
}  // namespace tavrix::voice
