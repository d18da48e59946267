/*
 * Pins the exact output text and error wording of the JSON layer, so a change in a single byte of
 * either shows up as a failure. Writing tests build values in code and compare the dumped text.
 * Reading tests go the other way: they parse text, then either dump the result again or look into
 * the error's kind and message. The typed getters and the operating mode reader are checked last,
 * on values that are already parsed. Most tests walk a local table of input and expected text, so
 * a new case is usually one more row.
 */
#include "tavrix/base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavrix/base/operating_mode.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::base {
namespace {

// ---- writing ----

TEST(JsonWriteTest, RecordsKeepDeclarationOrderAndWriteEmptyOptionalsAsNull) {
  OrderedJson record;
  // The keys go in out of byte order on purpose: a container that sorted them would put "alpha"
  // first and fail the comparison.
  record["zeta"] = 1;
  record["alpha"] = json_optional(std::optional<std::string>());
  record["mid"] = json_optional(std::optional<std::uint64_t>(7));
  // The nested value starts as a sorted Json, so its keys are already a, b when to_ordered copies
  // them. Conversion keeps the order it finds and cannot bring back the order b, a of the source
  // text.
  record["nested"] = to_ordered(Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(dump_compact(record), R"({"zeta":1,"alpha":null,"mid":7,"nested":{"a":2,"b":1}})");
}

TEST(JsonWriteTest, FreeFormMapsSortKeysByByteOrder) {
  // "é" (0xC3 0xA9) sorts after every ASCII key; upper case before lower case.
  Json map = {{"z", 1}, {"é", 2}, {"Z", 3}, {"a", 4}, {"ab", {{"y", true}, {"x", false}}}};
  // Order follows the first differing byte: "Z" is 0x5A, "a" 0x61, "z" 0x7A, and "é" starts with
  // 0xC3. "ab" follows "a" because a prefix sorts before the longer key.
  EXPECT_EQ(dump_compact(map), R"({"Z":3,"a":4,"ab":{"x":false,"y":true},"z":1,"é":2})");
  // Converting a record to a free-form value re-sorts it, at every level.
  OrderedJson record;
  record["é"] = 1;
  // The object sits inside an array so that the check covers sorting below a sequence as well as
  // at the top level.
  record["b"] = OrderedJson::array({OrderedJson{{"d", 1}, {"c", 2}}});
  EXPECT_EQ(dump_compact(to_sorted(record)), R"({"b":[{"c":2,"d":1}],"é":1})");
}

TEST(JsonWriteTest, FloatsUseTheirOwnShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  // Expected texts are the fewest digits that still identify the float, so 1.17549435e-38f loses
  // its last digit and ends in 44. Whole numbers keep ".0" in plain notation, as in 16777216.0,
  // but not in exponent form, as in 1e16.
  const Case cases[] = {
      {0.7f, "0.7"},           {0.85f, "0.85"},     {1.0f, "1.0"},
      {0.1f, "0.1"},           {-2.5f, "-2.5"},     {16777216.0f, "16777216.0"},
      {123456.7f, "123456.7"}, {1e-7f, "1e-7"},     {3.4028235e38f, "3.4028235e38"},
      {1e16f, "1e16"},         {0.0001f, "0.0001"}, {1.17549435e-38f, "1.1754944e-38"},
  };
  for (const auto& c : cases) {
    const std::string text = dump_compact(Json(json_float(c.value)));
    EXPECT_EQ(text, c.text) << c.text;
    float back = 0;
    // The text is parsed directly as a float, with no detour through double. On failure from_chars
    // leaves back at 0, which equals no value in the table, so a failed parse is caught by the
    // next check without looking at the result code.
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, c.value) << c.text;  // reads back to the same float
  }
  EXPECT_EQ(dump_compact(json_optional(std::optional<float>(0.7f))), "0.7");
  // Widening keeps the float's exact value, and the digits are then the shortest for a double. The
  // nearest float to 0.7 lies slightly below it, hence 0.699999988079071 where json_float gives
  // 0.7.
  EXPECT_EQ(dump_compact(Json(json_float_widened(0.7f))), "0.699999988079071");
  EXPECT_EQ(dump_compact(Json(json_float_widened(0.85f))), "0.8500000238418579");
}

TEST(JsonWriteTest, NumbersAndNonFiniteValues) {
  OrderedJson record;
  record["nan"] = json_float(std::numeric_limits<float>::quiet_NaN());
  record["inf"] = std::numeric_limits<double>::infinity();
  record["neg_inf"] = json_float(-std::numeric_limits<float>::infinity());
  // The two integer extremes must stay integers: a double has 53 bits of precision and would round
  // the unsigned maximum up to 18446744073709551616.
  record["u64"] = std::numeric_limits<std::uint64_t>::max();
  record["i64"] = std::numeric_limits<std::int64_t>::min();
  record["third"] = 1.0 / 3.0;
  record["tiny"] = 5e-324;
  record["neg_zero"] = -0.0;
  EXPECT_EQ(dump_compact(record),
            R"({"nan":null,"inf":null,"neg_inf":null,"u64":18446744073709551615,)"
            R"("i64":-9223372036854775808,"third":0.3333333333333333,"tiny":5e-324,)"
            R"("neg_zero":-0.0})");
  // json_float passes NaN through unchanged, so the null seen above is produced when the value is
  // dumped, not when it is stored.
  EXPECT_TRUE(std::isnan(json_float(std::numeric_limits<float>::quiet_NaN())));
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\x7f", "\"\x7f\""},  // DEL is not below 32: written as is
      {"é 中 😀 \u2028", "\"é 中 😀 \u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(Json(c.in)), c.out) << c.out;
}

TEST(JsonWriteTest, InvalidUtf8IsReplacedNeverThrown) {
  // Each maximal ill-formed subsequence becomes one U+FFFD, in values and keys alike.
  struct Case {
    std::string in;
    std::string out;
  };
  // The first input is split into two literals because a hex escape takes every hex digit after
  // it, and "b" is one. The number of replacements depends on where a sequence stops being
  // possible: 0x80 cannot follow 0xE0, so both bytes are replaced singly, while F0 9F 98 is a
  // correct start cut short and counts once. In the last row the parenthesis survives.
  const std::vector<Case> cases = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xE0\x80", "\uFFFD\uFFFD"},            // overlong lead, then a stray continuation
      {"\xF0\x9F\x98", "\uFFFD"},              // truncated at the end
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xC3(", "\uFFFD("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(Json(c.in)), "\"" + c.out + "\"");
    EXPECT_EQ(dump_compact(Json{{c.in, 1}}), "{\"" + c.out + "\":1}");
  }
}

TEST(JsonWriteTest, PrettyLayout) {
  OrderedJson record;
  record["a"] = OrderedJson::array({1, 2});
  // Empty containers stay on one line as {} and [], with no line break between the brackets.
  record["b"] = OrderedJson::object();
  record["c"] = OrderedJson::array();
  record["d"] = {{"x", nullptr}};
  EXPECT_EQ(dump_pretty(record),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n"
            "  \"d\": {\n    \"x\": null\n  }\n}");
  // The second argument is the indent width per level; without it the layout above uses two
  // spaces.
  EXPECT_EQ(dump_pretty(Json::array({true}), 4), "[\n    true\n]");
}

// ---- strict reading ----

TEST(JsonStrictReadTest, AcceptsValidDocuments) {
  struct Case {
    std::string in;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {" \t\r\n{\"b\":[1,-2,3.5,true,null],\"a\":\"x\"} \n",
       R"({"a":"x","b":[1,-2,3.5,true,null]})"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"é😀\""},
      {"{\"a\":{\"k\":1},\"b\":{\"k\":2}}",
       R"({"a":{"k":1},"b":{"k":2}})"},  // same key, other maps
      {"[]", "[]"},
  };
  // Output keys are sorted because parse_strict returns the sorted map type, so the first case
  // reads b before a and writes a before b.
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message();
    EXPECT_EQ(dump_compact(*parsed), c.compact);
  }
  auto big = parse_strict("18446744073709551615");
  EXPECT_TRUE(big->is_number_unsigned());
}

TEST(JsonStrictReadTest, RejectsWithWhatAndWhere) {
  struct Case {
    std::string in;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":[{\"b\":1,\n\"b\":2}]}", "duplicate field `b` at line 2 column 3"},
      {R"({"k":{"a":1},"k":{"a":1}})", "duplicate field `k`"},
      {"1 2", "parse error at line 1, column 3"},
      {"{} x", "expected end of input"},
      {"null\f", "parse error"},  // form feed is not JSON white space
      {"\v1", "parse error"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"", "unexpected end of input"},
      {"[1,]", "parse error at line 1, column 4"},
      {"{\"a\" 1}", "parse error"},
      {"\"a\xff\"", "ill-formed UTF-8"},
      {"\"\\ud800\"", "surrogate"},
      {"\"tab\there\"", "control character"},
      {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
      {"NaN", "parse error"},
      // The lexer stops at a NUL byte: what follows must not slip through.
      {std::string("{\"a\":1}\0{\"b\":2}", 15), "trailing characters at line 1 column 8"},
      {std::string("1 \0", 3), "trailing characters at line 1 column 3"},
      {std::string("\"a\0b\"", 5), "control character"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
        << c.in << " -> " << parsed.error().message();
    // Some inputs hold broken bytes, such as 0xFF, and messages may quote the input; the message
    // must still be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(parsed.error().message())) << c.in;
  }
}

// Repeats open, places inner once, then repeats close, so nested(2, "[", "1", "]") gives [[1]]. A
// unit that opens two containers adds two levels for each step of depth.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonStrictReadTest, NestingLimit) {
  EXPECT_TRUE(parse_strict(nested(127, "[", "1", "]")).has_value());
  EXPECT_TRUE(parse_strict(nested(127, "{\"k\":", "1", "}")).has_value());
  EXPECT_TRUE(parse_strict(nested(63, "[{\"k\":", "[]", "}]")).has_value());  // 127 levels
  // Just past the limit: 128 levels in the first two texts, and 64 * 2 + 1 = 129 in the mixed one,
  // where the innermost [] counts as a level too.
  for (const std::string& deep : {nested(128, "[", "1", "]"), nested(128, "{\"k\":", "1", "}"),
                                  nested(64, "[{\"k\":", "[]", "}]")}) {
    auto parsed = parse_strict(deep);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message().find("recursion limit exceeded"), std::string::npos)
        << parsed.error().message();
  }
  // The limit is the caller's.
  EXPECT_TRUE(parse_strict("[[1]]", 2).has_value());
  EXPECT_FALSE(parse_strict("[[[1]]]", 2).has_value());
  // Only containers use up depth, so a bare number passes with a limit of 0 while an empty array
  // does not.
  EXPECT_TRUE(parse_strict("7", 0).has_value());
  EXPECT_FALSE(parse_strict("[]", 0).has_value());
}

TEST(JsonStrictReadTest, HostileInputFailsCleanly) {
  const std::string brackets(1 << 20, '[');
  auto parsed = parse_strict(brackets);
  ASSERT_FALSE(parsed.has_value());
  // Out of 1048576 opening brackets the 128th is already refused, so the depth reached does not
  // grow with the input.
  EXPECT_NE(parsed.error().message().find("at line 1 column 128"), std::string::npos);
  EXPECT_FALSE(parse_lenient(brackets).has_value());

  // A long bad token is not copied whole into the message.
  const std::string long_token = "[" + std::string(100000, '1') + "x]";
  auto bad = parse_strict(long_token);
  ASSERT_FALSE(bad.has_value());
  EXPECT_LT(bad.error().message().size(), 2000u);
}

TEST(JsonStrictReadTest, OrderedReaderKeepsTextOrderAndRejectsDuplicates) {
  auto parsed = parse_strict_ordered(R"({"b":1,"a":{"z":2,"y":3}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_compact(*parsed), R"({"b":1,"a":{"z":2,"y":3}})");
  EXPECT_FALSE(parse_strict_ordered(R"({"b":1,"a":{"z":2,"z":3}})").has_value());
  // The ordered reader applies the same default depth limit; the innermost of the 128 arrays is
  // empty.
  EXPECT_FALSE(parse_strict_ordered(nested(128, "[", "", "]")).has_value());

  // Many distinct keys: each object's duplicate check is its own.
  std::string many = "[{";
  // Every key but the first is preceded by a comma, giving "k0":0,"k1":0 and so on. The second
  // object then repeats k0, which is legal because it is a different map.
  for (int i = 0; i < 5000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many += "},{\"k0\":1}]";
  auto wide = parse_strict_ordered(many);
  ASSERT_TRUE(wide.has_value());
  // The full count shows that no key was dropped or merged along the way.
  EXPECT_EQ((*wide)[0].size(), 5000u);
}

TEST(JsonLenientReadTest, LastDuplicateWinsAndErrorsAreEmpty) {
  auto parsed = parse_lenient(R"({"a":1,"a":2})");
  ASSERT_TRUE(parsed.has_value());
  // The same text is refused by parse_strict; here the later value replaces the earlier one.
  EXPECT_EQ(dump_compact(*parsed), R"({"a":2})");
  EXPECT_FALSE(parse_lenient("{\"a\":").has_value());
  EXPECT_FALSE(parse_lenient("not json").has_value());
}

// ---- typed getters ----

class JsonGetterTest : public ::testing::Test {
 protected:
  // Each key stands for one kind of value the getters must tell apart. "w" is a whole number
  // written as a float, "big" fits u64 but not i64, and "q" holds characters that must be escaped
  // when an error quotes them.
  const Json doc =
      parse_strict(R"({"s":"a","q":"say \"hi\"\n","t":true,"u":3,"i":-3,"f":1.5,"w":2.0,)"
                   R"("n":null,"big":18446744073709551615,"o":{},"arr":[1]})")
          .value();
};

TEST_F(JsonGetterTest, ExactTypesRead) {
  EXPECT_EQ(get_string(doc, "s").value(), "a");
  EXPECT_TRUE(get_bool(doc, "t").value());
  EXPECT_EQ(get_u64(doc, "u").value(), 3u);
  EXPECT_EQ(get_u64(doc, "big").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(get_i64(doc, "i").value(), -3);
  // A non-negative number is parsed as unsigned, and get_i64 must still accept it when it fits.
  EXPECT_EQ(get_i64(doc, "u").value(), 3);
  EXPECT_EQ(get_f64(doc, "f").value(), 1.5);
  EXPECT_EQ(get_f64(doc, "u").value(), 3.0);  // any number reads as f64
  EXPECT_EQ(get_optional_string(doc, "s").value(), "a");
  // A null value and an absent key both read as an empty optional, without an error.
  EXPECT_EQ(get_optional_string(doc, "n").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(doc, "absent").value(), std::nullopt);
  EXPECT_EQ(get_optional_u64(doc, "u").value(), 3u);
  EXPECT_EQ(get_optional_u64(doc, "n").value(), std::nullopt);
  // A signed integer built in code counts as u64 when it is not negative.
  EXPECT_EQ(get_u64(Json{{"v", 5}}, "v").value(), 5u);
}

TEST_F(JsonGetterTest, WrongTypesSayWhatWasFound) {
  // Wording depends on the fault: "invalid type" for the wrong kind of value, "invalid value" for
  // an integer outside the target's range. 2.0 is refused as u64 although it is whole, and the
  // optional getters still reject a value of the wrong type instead of treating it as absent.
  const std::vector<std::pair<Error, std::string>> cases = {
      {get_string(doc, "missing").error(), "missing field `missing`"},
      {get_u64(doc, "s").error(), "invalid type: string \"a\", expected u64"},
      {get_u64(doc, "i").error(), "invalid value: integer `-3`, expected u64"},
      {get_u64(doc, "f").error(), "invalid type: floating point `1.5`, expected u64"},
      {get_u64(doc, "w").error(), "invalid type: floating point `2.0`, expected u64"},
      {get_u64(doc, "t").error(), "invalid type: boolean `true`, expected u64"},
      {get_i64(doc, "big").error(), "invalid value: integer `18446744073709551615`, expected i64"},
      {get_string(doc, "u").error(), "invalid type: integer `3`, expected a string"},
      {get_bool(doc, "q").error(), R"(invalid type: string "say \"hi\"\n", expected a boolean)"},
      {get_bool(doc, "n").error(), "invalid type: null, expected a boolean"},
      {get_f64(doc, "o").error(), "invalid type: map, expected f64"},
      {get_string(doc, "arr").error(), "invalid type: sequence, expected a string"},
      {get_optional_string(doc, "u").error(), "invalid type: integer `3`, expected a string"},
      {get_optional_u64(doc, "i").error(), "invalid value: integer `-3`, expected u64"},
      {get_string(Json::array(), "x").error(), "invalid type: sequence, expected a map"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(error.message(), message);
  }
}

TEST(JsonDescribeTest, FloatsAndStrings) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(1.0), "floating point `1.0`"},
      {Json(-0.5), "floating point `-0.5`"},
      {Json(1e-7), "floating point `1e-7`"},
      {Json(1.5e300), "floating point `1.5e300`"},
      {Json(0.001), "floating point `0.001`"},
      {Json(1e15), "floating point `1000000000000000.0`"},
      {Json(std::string("a\tb\x01")), "string \"a\\tb\\u{1}\""},
      {Json(std::int64_t{-7}), "integer `-7`"},
      {Json(false), "boolean `false`"},
      {Json(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text);
}

// An enumeration argument is a name, or a one-key map whose value is null; nothing is trimmed or
// folded, and each fault has its own text.
TEST(JsonEnumArgumentTest, ReadsNamesAndRefusesEverythingElse) {
  const std::string modes = ", expected one of `offline`, `online`, `p2p`";
  // The last two rows fix the order of checks: the name is looked up before its value, so
  // {"standby":5} reports the unknown name and not the 5. A map with two keys is refused even
  // though both names are known and both values null.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"p2p":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"p2p":{}})", "invalid type: map, expected unit"},
      {R"({"p2p":null,"online":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"p2p\"]", "invalid type: sequence, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"\"Offline\"", "unknown variant `Offline`" + modes},
      {"\" offline\"", "unknown variant ` offline`" + modes},
      {"\"\"", "unknown variant ``" + modes},
      {R"({"standby":null})", "unknown variant `standby`" + modes},
      {R"({"standby":5})", "unknown variant `standby`" + modes},
  };
  for (const auto& [text, message] : refused) {
    // Each text in the table is well-formed JSON, so the refusal comes from read_operating_mode
    // and not from the parser.
    auto read = read_operating_mode(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(read.error().message(), message) << text;
  }
  EXPECT_EQ(read_operating_mode(Json("p2p")), OperatingMode::P2P);
  EXPECT_EQ(read_operating_mode(Json::parse(R"({"p2p":null})")), OperatingMode::P2P);
  EXPECT_EQ(read_operating_mode(Json("offline")), OperatingMode::Offline);
  EXPECT_EQ(read_operating_mode(Json("online")), OperatingMode::Online);

  // Outside text echoed in the message is bounded.
  auto long_name = read_operating_mode(Json(std::string(5000, 'x')));
  ASSERT_FALSE(long_name);
  // The bound covers the whole message, including the list of accepted names, so the 5000
  // character name has to be cut.
  EXPECT_LT(long_name.error().message().size(), 200U);
}

}  // namespace
}  // namespace tavrix::base
