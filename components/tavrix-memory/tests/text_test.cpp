// The secret filter and the words that feed the full-text index and recall queries.

#include <gtest/gtest.h>

#include <string>

#include "tavrix/memory/secret_filter.hpp"
#include "text_pieces.hpp"

namespace tavrix::memory {
namespace {

struct SecretCase {
  const char* text;
  bool sensitive;
};

TEST(SecretFilterTest, PhrasesPrefixesAndDigitRuns) {
  const SecretCase cases[] = {
      {"", false},
      {"My Password Is hunter2", true},
      {"so mY pAsSwOrD iS here", true},
      {"note: my password", true},
      {"the passcode is 4242", true},
      {"the spin is fast", true},  // "pin is" inside a longer word
      {"cvvs are printed on the back", true},
      {"my OTP is 123", true},
      {"a secret key lives here", true},
      {"the private key", true},
      {"-----BEGIN RSA PRIVATE", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"id AKIAIOSFODNN7EXAMPLE", true},
      {"rzp_live_abc", true},
      {"RZP_TEST_abc", true},
      {"sk-proj-abc", true},
      {"token ghp_abc", true},
      {"Authorization: Bearer abc.def", true},
      {"the word bearer", false},  // no space after it
      {"passwords are hard", false},
      {"password\nis", false},
      {"password  is", false},
      {"pin  is", false},
      {"ÜBER MY PASSWORD", true},  // full lower-casing keeps working past non-ASCII
      {"123456789012", false},
      {"1234567890123", true},
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"4111.1111.1111.1111", false},
      {"4111\t1111\t1111\t1111", false},
      {"123456\n7890123", false},
      {"123456a7890123", false},
      {"１２３４５６７８９０１２３", false},  // full-width digits do not count
      {"123456１7890123", false},             // and reset the run
      {"- - - - ---- -", false},
      {"call 555 0100 about 12", false},
  };
  for (const SecretCase& c : cases) {
    EXPECT_EQ(contains_sensitive_secret(c.text), c.sensitive) << '"' << c.text << '"';
  }
}

TEST(SearchableTextTest, WordsOfTagsThenContent) {
  EXPECT_EQ(build_searchable_text("work,urgent", "Call home at 5pm re: Q3-plan"),
            "work urgent Call home at 5pm re Q3 plan");
  EXPECT_EQ(build_searchable_text("a", "I'm ok"), "ok");
  EXPECT_EQ(build_searchable_text("", ""), "");
  EXPECT_EQ(build_searchable_text("é", "x_y naïve ½ ² 東京"), "é naïve ½ ² 東京");
  // Invalid UTF-8 separates words and never reaches the index.
  EXPECT_EQ(build_searchable_text("",
                                  "ab\xff\xfe"
                                  "cd"),
            "ab cd");

  std::string content;
  for (int i = 0; i < 100; ++i) content += "w" + std::to_string(i) + " ";
  std::string expected = "t1 t2";
  for (int i = 0; i < 38; ++i) expected += " w" + std::to_string(i);
  EXPECT_EQ(build_searchable_text("t1,t2", content), expected);
}

TEST(QueryTermsTest, FirstSixWordsLowerCased) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"what is my wifi name, please?", {"what", "is", "my", "wifi", "name", "please"}},
      {"What's up?", {"what", "up"}},
      {"?", {}},
      {"I a", {}},
      {"I a b c d e f g hh", {"hh"}},
      {"one two three four five six seven", {"one", "two", "three", "four", "five", "six"}},
      {"go go go go go go go", {"go", "go", "go", "go", "go", "go"}},
      {"ÉCOLE Straße É", {"école", "straße", "é"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_query_terms(c.query), c.terms) << c.query;

  EXPECT_EQ(fts_match_expression({"wifi", "name"}), "\"wifi\"* OR \"name\"*");
  EXPECT_EQ(fts_match_expression({}), "");
}

}  // namespace
}  // namespace tavrix::memory
