/*
 * Checks, step by step, the plans that keyword matching gives for a request, with and without
 * network access. Small builder functions turn a recipient, query, path or title into the expected
 * steps, and PlanCase pairs a request with its online and offline plan. One parameterized test
 * sends every case through expect_plan twice, once per network setting. The last two tests stand
 * apart: one feeds invalid UTF-8, the other checks how offsets in lower-cased text map back to the
 * original.
 */
#include "tavrix/agent/keyword_planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowered_text.hpp"
#include "tavrix/agent/plan_steps.hpp"

namespace tavrix::agent {
namespace {

struct ExpectedStep {
  std::string tool;
  std::string description;
  std::string args;  // compact JSON, keys in ascending order
};
using Expected = std::vector<ExpectedStep>;

struct PlanCase {
  std::string text;
  Expected online;   // the plan with network access; empty means no plan
  Expected offline;  // the plan without it
};

// Shorthand for rules whose plan does not depend on the network.
PlanCase same(std::string text, const Expected& plan) {
  return {std::move(text), plan, plan};
}

// Compares one plan in full. The ASSERT macros return from this function only, so a caller's next
// check still runs after a fatal failure here.
void expect_plan(const std::string& text, NetworkAccess network, const Expected& expected) {
  const auto plan = deterministic_intent_plan(text, network);
  const std::string label =
      "'" + text + "' " + (network == NetworkAccess::Allowed ? "online" : "offline");
  if (expected.empty()) {
    // The streamed message is evaluated only when the check fails, which is when plan holds a
    // value, so plan->size() is never read from an empty optional.
    EXPECT_FALSE(plan.has_value()) << label << " planned " << plan->size() << " steps";
    return;
  }
  ASSERT_TRUE(plan.has_value()) << label << " gave no plan";
  // Has to be fatal: the loop indexes the plan by the expected count.
  ASSERT_EQ(plan->size(), expected.size()) << label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PlanStep& step = (*plan)[i];
    EXPECT_EQ(step.index, i) << label;
    EXPECT_EQ(step.tool, expected[i].tool) << label << " step " << i;
    EXPECT_EQ(step.description, expected[i].description) << label << " step " << i;
    // The arguments are compared as text, so key order, spacing and escapes in the expected string
    // must match the dump exactly.
    EXPECT_EQ(base::dump_compact(step.args), expected[i].args) << label << " step " << i;
    // Scope and risk are looked up from the step's own tool rather than listed in the cases, so a
    // policy change needs no edits to the tables.
    const auto policy = tool_policy(step.tool);
    EXPECT_EQ(step.scope, policy.scope) << label << " step " << i;
    EXPECT_EQ(step.risk, policy.risk) << label << " step " << i;
    EXPECT_EQ(step.status, StepStatus::Pending) << label << " step " << i;
  }
}

// The draft and send steps differ only in confirm_send, which sorts before the shared fields. For
// "Ana" and "olá" the draft arguments are
// {"confirm_send":false,"message":"olá","recipient":"Ana"}. As in the other builders, values are
// pasted in unescaped, so a quote must arrive already escaped for JSON.
Expected whatsapp(const std::string& recipient, const std::string& message) {
  const std::string fields = R"("message":")" + message + R"(","recipient":")" + recipient + "\"";
  return {
      {"open_app", "Launch WhatsApp Desktop application", R"({"app":"WhatsApp"})"},
      {"whatsapp_prepare", "Stage WhatsApp draft for " + recipient,
       R"({"confirm_send":false,)" + fields + "}"},
      {"whatsapp_send", "Confirm & dispatch WhatsApp message to " + recipient,
       R"({"confirm_send":true,)" + fields + "}"},
  };
}

// Nothing from the request reaches this plan: recipient and body stay empty and the subject is
// fixed.
const Expected kMail = {
    {"read_emails", "Read recent permitted email headers from Apple Mail", R"({"max_count":5})"},
    {"email_draft", "Prepare editable reply draft (requires confirmation before staging)",
     R"({"body":"","subject":"Re: Important Update","to":""})"},
};

// The preview must come before the apply step, and both must name the same path.
Expected organize(const std::string& path) {
  return {
      {"organize_directory_preview", "Scan & preview categorization plan for " + path,
       R"({"path":")" + path + "\"}"},
      {"organize_directory_apply", "Apply reversible organization moves inside " + path,
       R"({"path":")" + path + "\"}"},
  };
}

// Online the plan has three steps; offline only the browser step is left, since the report would
// have no results to hold.
Expected chrome(const std::string& query, NetworkAccess network) {
  Expected plan = {{"open_browser_search",
                    "Open Google Chrome and navigate search for '" + query + "'",
                    R"({"browser":"Google Chrome","query":")" + query + "\"}"}};
  if (network == NetworkAccess::Allowed) {
    plan.push_back({"research_suppliers", "Fetch live web results and extract comparable pricing",
                    R"({"query":")" + query + "\"}"});
    plan.push_back({"create_document", "Save extracted research comparison to Markdown document",
                    R"({"content":"","filename":"supplier_comparison_report.md","title":)"
                    R"("Supplier & Price Comparison: )" +
                        query + "\"}"});
  }
  return plan;
}

// Unlike the Chrome plan, the report is still written offline. It then becomes the first step, and
// expect_plan checks that its index is 0.
Expected research(const std::string& query, NetworkAccess network) {
  Expected plan;
  if (network == NetworkAccess::Allowed) {
    plan.push_back({"web_search", "Research online sources for '" + query + "'",
                    R"({"query":")" + query + "\"}"});
  }
  plan.push_back({"create_document", "Compile structured research report on disk",
                  R"({"content":"","filename":"research_report.md","title":"Research Report: )" +
                      query + "\"}"});
  return plan;
}

PlanCase chrome_case(std::string text, const std::string& query) {
  return {std::move(text), chrome(query, NetworkAccess::Allowed),
          chrome(query, NetworkAccess::Denied)};
}

PlanCase research_case(std::string text, const std::string& query) {
  return {std::move(text), research(query, NetworkAccess::Allowed),
          research(query, NetworkAccess::Denied)};
}

// The whole request goes into both the document content and the mail body, not just a topic cut
// out of it.
Expected brief(const std::string& text) {
  return {
      {"create_document", "Create local Markdown document",
       R"({"content":"Generated from directive: )" + text +
           R"(","filename":"vediravadev_brief.md","title":"Dovra Tavrix Generated Brief"})"},
      {"email_draft", "Open email draft with generated brief (confirmation required)",
       R"({"body":"Please find the brief regarding: )" + text +
           R"(","subject":"Dovra Tavrix Document","to":""})"},
  };
}

// The title is the request as typed, outer spaces included, while the content stays empty.
Expected document(const std::string& title) {
  return {{"create_document", "Create local Markdown document",
           R"({"content":"","filename":"vediravadev_document.md","title":")" + title + "\"}"}};
}

// The full request serves as both content and tags, with its leading "remember" kept.
Expected remember(const std::string& text) {
  return {{"memory_remember", "Store private encrypted memory note",
           R"({"category":"preference","content":")" + text + R"(","tags":")" + text + "\"}"}};
}

Expected open_app(const std::string& app) {
  return {{"open_app", "Open " + app, R"({"app":")" + app + "\"}"}};
}

class KeywordPlannerTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(KeywordPlannerTest, PlansExactlyTheListedSteps) {
  // Cases that don't depend on the network still run under both settings, which proves that the
  // setting changes nothing for them.
  const PlanCase& c = GetParam();
  expect_plan(c.text, NetworkAccess::Allowed, c.online);
  expect_plan(c.text, NetworkAccess::Denied, c.offline);
}

// The recipient is at most the first two words after "WhatsApp message ", so "Anna Maria Lopez"
// gives "Anna Maria" and "to John" keeps its "to". Without that phrase the recipient is "Contact"
// and the message is the whole request, untrimmed. With the phrase but nothing behind it, the
// recipient is empty and the message is again the whole request.
INSTANTIATE_TEST_SUITE_P(
    WhatsApp, KeywordPlannerTest,
    ::testing::Values(
        same("Send a WhatsApp message to John that I will be late",
             whatsapp("to John", "I will be late")),
        same("WhatsApp message Anna Maria Lopez that running late",
             whatsapp("Anna Maria", "running late")),
        same("whatsapp mom hello", whatsapp("Contact", "whatsapp mom hello")),
        same("  whatsapp mom hello ", whatsapp("Contact", "  whatsapp mom hello ")),
        // The recipient is cut at a lower-case " that " only; the message search is on the
        // lower-cased copy.
        same("WhatsApp message Bob THAT hi", whatsapp("Bob THAT", "hi")),
        same("WhatsApp message ", whatsapp("", "WhatsApp message ")),
        same("whatsapp message   Ana\t  that   see you  ", whatsapp("Ana", "see you")),
        // Rule 1 comes first.
        same("check my email and whatsapp me",
             whatsapp("Contact", "check my email and whatsapp me")),
        // Characters whose lower-case form is longer (İ) or shorter (the Kelvin sign) before the
        // cut still cut the original at the right character.
        same("İİ WHATSAPP MESSAGE Ana that olá", whatsapp("Ana", "olá")),
        same("\u212A WhatsApp message Bob that hi", whatsapp("Bob", "hi")),
        same("WhatsApp message Zoë Ørsted Ünal that ¡vamos!", whatsapp("Zoë Ørsted", "¡vamos!"))));

// A folder request that names neither downloads nor desktop falls back to ~/Desktop, as
// "Reorganize the project folder" shows, but "organize everything" gets no plan at all.
INSTANTIATE_TEST_SUITE_P(
    MailAndFolders, KeywordPlannerTest,
    ::testing::Values(same("Please read my email", kMail), same("CHECK EMAIL now", kMail),
                      // "already" contains "read".
                      same("I already sent the email", kMail),
                      same("Organize my downloads", organize("~/Downloads")),
                      same("organize my desktop files", organize("~/Desktop")),
                      same("Reorganize the project folder", organize("~/Desktop")),
                      same("organize everything", {})));

// With no search phrase, the whole request becomes the query. When the phrase is there but only
// blanks follow it, a fixed default query takes its place. Research requests are trimmed before
// they are used, unlike document titles.
INSTANTIATE_TEST_SUITE_P(
    ChromeAndResearch, KeywordPlannerTest,
    ::testing::Values(
        chrome_case("Open Chrome, search for steel pipe suppliers", "steel pipe suppliers"),
        // Only the exact-case "Open Chrome and search" is present here.
        chrome_case("Open Chrome and search for cheap laptops", "for cheap laptops"),
        chrome_case("open chrome and search for cheap laptops", "cheap laptops"),
        chrome_case("open chrome", "open chrome"),
        chrome_case("Open Chrome, search for", "best industrial suppliers price comparison"),
        chrome_case("  Open Chrome, search for   ", "best industrial suppliers price comparison"),
        chrome_case("chrome supplier list", "chrome supplier list"),
        research_case("Write a research report on solar panels",
                      "Write a research report on solar panels"),
        // Rule 5 comes before rule 7.
        research_case("  Create a document with a research report on solar panels\n",
                      "Create a document with a research report on solar panels")));

// The title with quotes is written as a raw string holding \" because the builder pastes it
// straight into JSON; its outer spaces must survive. For apps, "open" alone gives no plan, while
// "Open    " has the space after the word and so plans an empty app name.
INSTANTIATE_TEST_SUITE_P(
    DocumentsNotesAndApps, KeywordPlannerTest,
    ::testing::Values(
        same("Email the document to Sam", brief("Email the document to Sam")),
        same("Please create a document about Q3", document("Please create a document about Q3")),
        same(" Write a document on \"Ünïcode\" ", document(R"( Write a document on \"Ünïcode\" )")),
        same("Remember that I like tea", remember("Remember that I like tea")),
        same("remember my parking spot is B4", remember("remember my parking spot is B4")),
        same("I will remember", {}), same("Open Safari", open_app("Safari")),
        same("OPEN   Visual Studio Code  ", open_app("Visual Studio Code")),
        same("open safari and mail", {}), same("open", {}), same("Open    ", open_app("")),
        same("Hello there", {}), same("", {})));

TEST(KeywordPlannerInputTest, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each of the two bad bytes turns into its own U+FFFD, and the text around them still matches
  // the "open" rule.
  const auto plan = deterministic_intent_plan("open \xff\xfe app", NetworkAccess::Denied);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].args["app"], "\uFFFD\uFFFD app");
}

TEST(LoweredTextTest, MapsCutsBackToCharacterBoundaries) {
  // "İ" (2 bytes) lower-cases to "i" and a combining dot (3 bytes); U+212A (3 bytes) to "k".
  const LoweredText text("a\u0130b\u212Ac");
  EXPECT_EQ(text.lower(), "ai\u0307bkc");
  // In the original, İ fills bytes 1-2, b is 3, the Kelvin sign 4-6 and c 7, with the end at 8.
  // Lower offsets 2 and 3 fall on the combining dot made from İ, so they move to 3, just past İ,
  // and never into the middle of a character. Offset 6 is the "c" after the shortened "k" and maps
  // to 7. An offset beyond the end, such as 99, is held at the original length, 8.
  const struct {
    std::size_t lower;
    std::size_t original;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 3}, {5, 4}, {6, 7}, {7, 8}, {99, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(text.original_offset(c.lower), c.original) << "lower offset " << c.lower;
  }
}

}  // namespace
}  // namespace tavrix::agent
