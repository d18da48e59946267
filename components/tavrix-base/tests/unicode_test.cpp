#include "tavrix/base/unicode.hpp"

#include <gtest/gtest.h>

#include <unicode/ustring.h>

#include <string>
#include <vector>

namespace tavrix::base {
namespace {

TEST(UnicodeLowerTest, FullMappingInTheRootLocale) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Open SAFARI 42", "open safari 42"},
      {"İ", "i\u0307"},  // one character becomes two; no Turkish dotless rules
      {"I", "i"},
      {"ΑΣ", "ας"},  // final sigma by context
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"ẞ Straße", "ß straße"},
      {"ÀÉÎ ЖЁ", "àéî жё"},
      {"ǅ", "ǆ"},
      {"😀 ok", "😀 ok"},
      {"A\xff"
       "B",
       "a\uFFFDb"},  // ill-formed input reads as U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
  // A long text that grows while lowering (İ is 2 bytes, its mapping 3).
  std::string many_dotted;
  for (int i = 0; i < 1000; ++i) many_dotted += "İ";
  EXPECT_EQ(count_scalars(to_lower_full(many_dotted)), 2000u);
  EXPECT_EQ(to_lower_full(many_dotted).size(), 3000u);
}

TEST(UnicodePropertiesTest, WhiteSpaceAlphanumericLetterOrDigit) {
  struct Case {
    char32_t c;
    bool space, alnum, letter_digit;
  };
  const Case cases[] = {
      {U' ', true, false, false},
      {U'\t', true, false, false},
      {U'\v', true, false, false},
      {U'\x1c', false, false, false},
      {U'\u0085', true, false, false},
      {U'\u00A0', true, false, false},
      {U'\u1680', true, false, false},
      {U'\u2029', true, false, false},
      {U'\u202F', true, false, false},
      {U'\u3000', true, false, false},
      {U'\u200B', false, false, false},  // zero width space is not White_Space
      {U'\uFEFF', false, false, false},
      {U'a', false, true, true},
      {U'Z', false, true, true},
      {U'7', false, true, true},
      {U'_', false, false, false},
      {U'-', false, false, false},
      {U'é', false, true, true},
      {U'中', false, true, true},
      {U'ǅ', false, true, true},         // Lt
      {U'\u0663', false, true, true},    // Arabic-Indic three: Nd
      {U'²', false, true, false},        // No
      {U'½', false, true, false},        // No
      {U'Ⅻ', false, true, false},        // Nl
      {U'\u0345', false, true, false},   // combining mark with the Alphabetic property
      {U'\u0301', false, false, false},  // combining mark without it
      {U'😀', false, false, false},
      {char32_t{0xD800}, false, false, false},
      {char32_t{0x110000}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter_digit) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(UnicodeTrimTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {"\u3000 hi there\u00A0\n", "hi there", "hi there\u00A0\n", "\u3000 hi there"},
      {"\u2029\u200Bx\u200B\u2029", "\u200Bx\u200B", "\u200Bx\u200B\u2029", "\u2029\u200Bx\u200B"},
      {" \t\r\n\u2028 ", "", "", ""},
      {"", "", "", ""},
      {"é", "é", "é", "é"},
      // An ill-formed byte reads as U+FFFD (not white space) and stops the trim.
      {"hi \xff ", "hi \xff", "hi \xff ", "hi \xff"},
      {"\xe3\x80 x", "\xe3\x80 x", "\xe3\x80 x", "\xe3\x80 x"},  // cut U+3000
      {"x \x80\x80\x80", "x \x80\x80\x80", "x \x80\x80\x80", "x \x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(UnicodeTrimTest, SplitsOnRunsOfWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a\u3000b\u00A0\u00A0c\u200Bd\t"), (Pieces{"a", "b", "c\u200Bd"}));
  EXPECT_EQ(split_white_space("send message\u2029to Bob"),
            (Pieces{"send", "message", "to", "Bob"}));
  EXPECT_EQ(split_white_space("x\xff y"), (Pieces{"x\xff", "y"}));
  EXPECT_TRUE(split_white_space("").empty());
  EXPECT_TRUE(split_white_space(" \u3000\n").empty());
}

TEST(UnicodeTrimTest, EraseAllInOnePass) {
  EXPECT_EQ(erase_all("**bold** and **more**", "**"), "bold and more");
  EXPECT_EQ(erase_all("***x***", "**"), "*x*");
  EXPECT_EQ(erase_all("a[[x]]b", "[x]"), "a[]b");
  EXPECT_EQ(erase_all("xxxx", "xx"), "");
  EXPECT_EQ(erase_all("keep", "z"), "keep");
  EXPECT_EQ(erase_all("keep", ""), "keep");
}

// Ill-formed sequences from the Unicode standard's examples, one U+FFFD per maximal subpart.
TEST(Utf8Test, LenientDecodingReplacesEachMaximalSubpart) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in;
    std::string sanitized;
  };
  const std::vector<Case> cases = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},          // overlong '/'
      {"\xE0\x80\xAF", r + r + r},  // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", r + r + r + r},
      {"\xED\xA0\x80", r + r + r},          // surrogate D800
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xE2\x82", r},  // truncated at the end
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xE2\x82\xAC", r + "€"},
      {"\xEF\xBF\xBD", r},  // a real U+FFFD is valid
      {"ok é 😀 \xF4\x8F\xBF\xBF", "ok é 😀 \xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    const std::string sanitized = sanitize_utf8(c.in);
    EXPECT_EQ(sanitized, c.sanitized) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.sanitized) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(sanitized));
    // Counting, decoding and cutting all see the same units.
    const std::size_t units = count_scalars(sanitized);
    EXPECT_EQ(count_scalars(c.in), units);
    EXPECT_EQ(decode_utf8(c.in).size(), units);
    EXPECT_EQ(encode_utf8(decode_utf8(c.in)), sanitized);
    EXPECT_EQ(take_scalars(c.in, units), c.in);
  }
}

// ICU's converter follows the same maximal-subpart practice: it serves as an oracle over every
// two-byte input and four-byte inputs that start with a three- or four-byte lead and continue
// with bytes at each range boundary.
TEST(Utf8Test, SanitizeAgreesWithIcu) {
  auto icu_sanitize = [](const std::string& in) {
    std::u16string utf16(in.size() * 2 + 4, u'\0');
    int32_t len16 = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, in.data(),
                         static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &status);
    std::string out(in.size() * 3 + 4, '\0');
    int32_t len8 = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, utf16.data(), len16, &status);
    out.resize(static_cast<std::size_t>(len8));
    return out;
  };
  const unsigned edges[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE2, 0xF0};
  std::size_t mismatches = 0;
  std::string in;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      in = {static_cast<char>(a), static_cast<char>(b)};
      if (sanitize_utf8(in) != icu_sanitize(in)) ++mismatches;
      if (a < 0xE0 || a > 0xF5) continue;  // three- and four-byte leads, and F5
      for (unsigned c : edges) {
        for (unsigned d : edges) {
          in = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                static_cast<char>(d)};
          if (sanitize_utf8(in) != icu_sanitize(in)) {
            ADD_FAILURE() << testing::PrintToString(in);
            if (++mismatches > 10) return;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Utf8Test, TakeScalarsCutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t count;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"héllo", 2, "hé"},
      {"héllo", 0, ""},
      {"héllo", 99, "héllo"},
      {"😀😀", 1, "😀"},
      {"a\xE2\x82"
       "b",
       2, "a\xE2\x82"},  // the truncated unit counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(take_scalars(c.in, c.count), c.out);
  // By bytes: the longest start that does not end inside a character.
  const std::vector<Case> by_bytes = {
      {"héllo", 2, "h"},
      {"héllo", 3, "hé"},
      {"😀😀", 7, "😀"},
      {"😀😀", 8, "😀😀"},
      {"abc", 0, ""},
      {"abc", 99, "abc"},
      {"a\xE2\x82"
       "b",
       2, "a"},
      {"a\xFF\xFE"
       "b",
       2, "a\xFF"},
  };
  for (const auto& c : by_bytes) EXPECT_EQ(take_bytes(c.in, c.count), c.out) << c.in;
  EXPECT_EQ(count_scalars("héllo 😀 中"), 9u);
  EXPECT_EQ(count_scalars(std::string(1000, 'a') + "é"), 1001u);
}

TEST(Utf8Test, EncodingAndDecodingScalars) {
  std::string out;
  for (char32_t c : {U'A', U'é', U'€', U'😀', char32_t{0x10FFFF}}) append_utf8(out, c);
  EXPECT_EQ(out, "Aé€😀\xF4\x8F\xBF\xBF");
  EXPECT_EQ(decode_utf8(out), (std::u32string{U'A', U'é', U'€', U'😀', char32_t{0x10FFFF}}));
  // Values that are not scalar values are written as U+FFFD.
  EXPECT_EQ(encode_utf8(std::u32string{char32_t{0xD800}, char32_t{0x110000}}), "\uFFFD\uFFFD");

  std::size_t len = 0;
  EXPECT_EQ(decode_at("a€", 1, len), U'€');
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(decode_at("\xE2\x82"
                      "b",
                      0, len),
            U'\uFFFD');
  EXPECT_EQ(len, 2u);
}

}  // namespace
}  // namespace tavrix::base
