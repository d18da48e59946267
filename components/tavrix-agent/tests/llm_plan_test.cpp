/*
 * Checks how a model's answer is read into a plan payload and how display text is taken from the
 * same kind of answer. Each test walks a table of answers and compares plain strings, since
 * describe flattens a payload, or its absence, into one line. Together the rows pin the order of
 * attempts: the answer, with white space and trailing quotes removed, is read whole first, and if
 * that fails the slice from the first opening brace to the last closing brace is tried.
 */
#include "tavrix/agent/llm_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::agent {
namespace {

// A payload in one line for comparisons: "none", or the summary and each step as
// [tool, description, args].
std::string describe(const std::optional<LlmPlanPayload>& payload) {
  // A payload is dumped as a JSON array and so starts with a bracket, which means this word cannot
  // be confused with one.
  if (!payload) return "none";
  base::Json steps = base::Json::array();
  for (const LlmPlanStep& step : payload->steps) {
    // Members the answer left out show up here as their defaults, an empty string for the
    // description and null for the args, so the expected texts pin the defaults too.
    steps.push_back(base::Json::array({step.tool, step.description, step.args}));
  }
  return base::dump_compact(base::Json::array({payload->summary, steps}));
}

// It has no description on purpose, so each row that reuses it also checks that the missing member
// becomes the empty string in kPlanParsed.
constexpr std::string_view kPlan =
    R"({"summary":"Find suppliers","steps":[{"tool":"web_search","args":{"query":"steel"}}]})";
constexpr std::string_view kPlanParsed =
    R"(["Find suppliers",[["web_search","",{"query":"steel"}]]])";

// The slice is cut by position and not by matching braces. "Use {braces} like {...}" is therefore
// cut from "{braces}" onwards and is not JSON, and two objects side by side give one slice holding
// both, which fails as well. With a quote at both ends, only the last one is stripped; the whole
// read then fails on the leading quote, and the slice recovers exactly kPlan.
TEST(ParseLlmPlanTest, ReadsWhatTheModelWroteOrGivesNone) {
  const struct {
    std::string_view name;
    std::string answer;
    // The text describe gives: "none" means no payload came back, while ["",[]] is a valid payload
    // with nothing in it.
    std::string_view expected;
  } cases[] = {
      {"exact object", std::string(kPlan), kPlanParsed},
      {"stray trailing quote", std::string(kPlan) + "\"", kPlanParsed},
      {"white space and two quotes", "\n " + std::string(kPlan) + " \"\"  ", kPlanParsed},
      {"code fence with language tag", "```json\n" + std::string(kPlan) + "\n```", kPlanParsed},
      {"after a sentence of prose", "Here is the plan: " + std::string(kPlan), kPlanParsed},
      {"leading quote stays and blocks the whole read, braces repair it",
       "\"" + std::string(kPlan) + "\"", kPlanParsed},
      {"brace in prose before the object", "Use {braces} like " + std::string(kPlan), "none"},
      {"closing brace only before the opening one", "} then {", "none"},
      {"no braces at all", "I could not make a plan.", "none"},
      {"step without tool", R"({"steps":[{"description":"Look"}]})", "none"},
      {"only a summary", R"({"summary":"Just chat"})", R"(["Just chat",[]])"},
      {"empty object", "{}", R"(["",[]])"},
      {"summary given twice", R"({"summary":"a","summary":"b","steps":[]})", "none"},
      {"capitalised member is skipped", R"({"Summary":"Hi","steps":[]})", R"(["",[]])"},
      {"unknown members of any shape are skipped",
       R"({"why":[{"x":1}],"steps":[{"tool":"t","extra":null}]})", R"(["",[["t","",null]]])"},
      {"step without args", R"({"steps":[{"tool":"open_app","description":"Open"}]})",
       R"(["",[["open_app","Open",null]]])"},
      {"args of any value", R"({"steps":[{"tool":"t","args":"x"},{"tool":"u","args":[1,{}]}]})",
       R"(["",[["t","","x"],["u","",[1,{}]]]])"},
      {"null description", R"({"steps":[{"tool":"t","description":null}]})", "none"},
      {"null summary", R"({"summary":null})", "none"},
      {"null steps", R"({"steps":null})", "none"},
      {"numeric tool", R"({"steps":[{"tool":7}]})", "none"},
      {"steps as object", R"({"steps":{"tool":"t"}})", "none"},
      {"step as string", R"({"steps":["web_search"]})", "none"},
      {"step member twice", R"({"steps":[{"tool":"a","tool":"b"}]})", "none"},
      {"steps given twice", R"({"steps":[],"steps":[]})", "none"},
      {"escaped spelling of a member already given", R"({"summary":"a","summ\u0061ry":"b"})",
       "none"},
      // (The null summary keeps the brace slice, read as a payload, from rescuing it.)
      {"member twice in a step of the array form",
       R"(["P",[{"tool":"a","args":1,"args":2,"summary":null}]])", "none"},
      // Only the records' own members must be unique: what args and skipped members hold is
      // the model's data, read with the last repeated key winning.
      {"repeated key inside args", R"({"steps":[{"tool":"t","args":{"q":"a","q":"b"}}]})",
       R"(["",[["t","",{"q":"b"}]]])"},
      {"repeated skipped member", R"({"note":1,"note":2,"summary":"s"})", R"(["s",[]])"},
      {"repeated key inside a skipped member",
       R"({"meta":{"summary":"a","summary":"b"},"steps":[{"tool":"t","x":{"k":1,"k":2}}]})",
       R"(["",[["t","",null]]])"},
      {"record names repeated inside args",
       R"({"steps":[{"tool":"t","args":{"tool":"a","tool":"b","steps":[{"tool":1,"tool":2}]}}]})",
       R"(["",[["t","",{"steps":[{"tool":2}],"tool":"b"}]]])"},
      {"number beyond double range", R"({"steps":[{"tool":"t","args":1e400}]})", "none"},
      {"array form", R"(["Plan",[["web_search","Search",{"query":"q"}],["respond_only"]]])",
       R"(["Plan",[["web_search","Search",{"query":"q"}],["respond_only","",null]]])"},
      {"array form, summary only", R"(["Plan"])", R"(["Plan",[]])"},
      {"array form, empty", "[]", R"(["",[]])"},
      {"array payload too long", R"(["Plan",[],1])", "none"},
      {"step array too long", R"(["Plan",[["t","d",null,1]]])", "none"},
      // The failed whole read falls back to the brace slice, which is the inner object.
      {"step array too long, with an object inside", R"(["Plan",[["t","d",{},1]]])", R"(["",[]])"},
      {"empty step array", R"(["Plan",[[]]])", "none"},
      {"step array with null description", R"(["Plan",[["t",null]]])", "none"},
      {"object steps inside array payload", R"(["P",[{"tool":"t"}]])", R"(["P",[["t","",null]]])"},
      {"a bare string", R"("just text")", "none"},
      {"a number", "42", "none"},
      {"two objects: the slice spans both", R"({"summary":"a"} {"summary":"b"})", "none"},
      {"text after the object inside the slice", R"({"summary":"a"}} trailing)", "none"},
      {"empty answer", "", "none"},
  };
  for (const auto& c : cases) {
    // The row's name is streamed in because all rows share this one line, and the line number
    // alone would not tell which of them failed.
    EXPECT_EQ(describe(parse_llm_plan_json(c.answer)), c.expected) << c.name;
  }
}

// The model's own brace or bracket is level 1.
std::string nested_answer(int levels) {
  // Three levels are used up before the brackets start: the outer object, the steps array and the
  // step object. For 127 levels the args value is thus 124 nested arrays. The argument must be at
  // least 3, because a negative count turns into a huge size and the string constructor throws.
  return R"({"steps":[{"tool":"t","args":)" + std::string(levels - 3, '[') +
         std::string(levels - 3, ']') + "}]}";
}

TEST(ParseLlmPlanTest, NestingOf127LevelsParsesAnd128Fails) {
  EXPECT_NE(describe(parse_llm_plan_json(nested_answer(127))), "none");
  // The brace slice cannot rescue this answer: it starts with the first brace and ends with the
  // last one, so the slice is the same text with the same depth.
  EXPECT_EQ(describe(parse_llm_plan_json(nested_answer(128))), "none");
}

// A summary with visible text is returned untouched, outer spaces included. If there is no
// payload, no summary or only a blank one, the answer itself comes back, minus white space at both
// ends and quotes at the end only. So "Hello there" in quotes keeps its first quote and loses its
// last, and the blank-summary row loses its outer spaces and the two stray quotes but keeps the
// JSON between them.
TEST(ExtractCleanTextTest, GivesTheSummaryOrTheTidiedAnswer) {
  const struct {
    std::string_view name;
    std::string answer;
    std::string_view expected;
  } cases[] = {
      {"plan summary, as stored", R"({"summary":"  Done. ","steps":[]})", "  Done. "},
      {"summary of a repaired plan", "Sure! " + std::string(kPlan), "Find suppliers"},
      {"prose trimmed", "  Paris is the capital.\n", "Paris is the capital."},
      {"quoted text keeps its leading quote", "\"Hello there\"", "\"Hello there"},
      {"blank summary gives the tidied JSON", R"( {"summary":"   ","steps":[{"tool":"t"}]}"" )",
       R"({"summary":"   ","steps":[{"tool":"t"}]})"},
      {"no summary member", R"({"steps":[]})", R"({"steps":[]})"},
      {"unicode white space trimmed", "\u3000\u00a0Hola\u2003", "Hola"},
      {"only quotes and spaces", " \"\" ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_clean_text_from_llm(c.answer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavrix::agent
