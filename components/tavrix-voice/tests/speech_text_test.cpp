#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrix/voice/local_voice_engine.hpp"

namespace tavrix::voice {
namespace {

TEST(SpeechTextTest, Preparation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Title\n- item one\n* item two", "Title. item one. item two."},
      {"Here:\n```python\nprint(1)\n```\nDone",
       "Here: I have placed the code details on screen. Done."},
      {"```\ncode only\n```", "I have placed the code details on screen."},
      {"Before\n```\nunclosed\nstill code\n", "Before. I have placed the code details on screen."},
      {"``\nnot a fence", ". not a fence."},  // too short for a fence: a line whose marks vanish
      {"see https://example.com", "see"},
      {"Visit https://a.b/c. Then http://x go", "Visit Then go."},
      {"https://only.example", ""},
      {"-----", ""},
      {"****", ""},
      {"# ## #", "## #."},         // only the leading run of each mark is stripped
      {"#-*- mixed", "- mixed."},  // each run once, in its order
      {"*-# order", "-# order."},  // "*" comes last, so a later "-" or "#" stays
      {"**bold** __under__ `code` \"quoted\"", "bold under code quoted."},
      {"a ** __ `` \"\" b", "a b."},
      {"***x***", "x*."},  // leading run stripped, then "**" pairs removed
      {"Ask: why? Really! Sure; fine.", "Ask: why? Really! Sure; fine."},
      {"line one\r\nline two\r\n", "line one. line two."},
      {"  spaced\t\tout  \n\n\n  words  ", "spaced out. words."},
      {"Grüße aus Köln", "Grüße aus Köln."},
      {"", ""},
  };
  for (const auto& [text, prepared] : cases) {
    EXPECT_EQ(LocalVoiceEngine::prepare_natural_speech_text(text), prepared) << text;
  }
}

TEST(SpeechTextTest, Chunking) {
  using Chunks = std::vector<std::string>;
  const std::vector<std::pair<std::string, Chunks>> cases = {
      {"Hi. This is a long sentence here. Ok", {"Hi. This is a long sentence here.", "Ok."}},
      {"The value of pi is 3.14 today", {"The value of pi is 3.", "14 today."}},
      // 17 bytes do not end a chunk; 18 do.
      {"Exactly 17 bytes. next", {"Exactly 17 bytes. next."}},
      {"Exactly 18 bytes!! next", {"Exactly 18 bytes!!", "next."}},
      {"Überraschung, ja? Gut", {"Überraschung, ja?", "Gut."}},  // 17 characters, 18 bytes
      {"https://x.example", {}},
      {"", {}},
  };
  for (const auto& [text, chunks] : cases) {
    EXPECT_EQ(LocalVoiceEngine::split_for_streaming_speech(text), chunks) << text;
  }
}

}  // namespace
}  // namespace tavrix::voice
