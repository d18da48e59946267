// The tool dispatcher over recording fakes of the device actions, web research and the
// companion link, with the real memory store and the real inference engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/agent/tool_dispatcher.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/standins/foreign_server.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/raw_http_server.hpp"

namespace tavrix::agent {
namespace {

using base::Json;
using base::OperatingMode;
using fakes::AgentHarness;
using fakes::step_of;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Runs one step at a time through the agent and compares two things: the StepOutcome that comes
// back and the calls the fakes wrote to the shared log. Research results stay in research_ between
// runs, as they would between the steps of one task.
class ToolDispatcherTest : public ::testing::Test {
 protected:
  // Passes research_ by reference, so a test can set a context before the run and read what the
  // run left in it.
  StepOutcome run(const PlanStep& step, OperatingMode mode = OperatingMode::Online) {
    return h_.agent->run_tool(step, research_, mode);
  }
  // Builds a step from a tool name and JSON arguments, which covers the tests that do not care
  // about its risk or description.
  StepOutcome run(std::string tool, std::string_view args = "{}",
                  OperatingMode mode = OperatingMode::Online) {
    return run(step_of(0, std::move(tool), args), mode);
  }
  std::vector<Json> calls() const { return h_.log->all(); }

  AgentHarness h_;
  // Empty at the start, which means no research yet. That differs from a context whose search
  // found nothing.
  std::optional<ResearchContext> research_;
};

web::SearchResultItem result(int n) {
  return {"Title " + std::to_string(n), "https://shop" + std::to_string(n) + ".example/p",
          "Snippet " + std::to_string(n)};
}

// Derives the page from its search result, so page(result(1)) has the title "Page of Title 1" and
// the same address. Without offers the page has no prices to report.
web::WebPageExtract page(const web::SearchResultItem& item,
                         std::vector<web::ExtractedPriceOffer> offers = {}) {
  return {item.url,          "Page of " + item.title,    {"Heading"}, "Body of " + item.title,
          std::move(offers), "2025-03-03T09:00:00+00:00"};
}

// Names must match exactly: "Open_App" differs in case and "web_search " has a trailing space, so
// both are refused. The name is repeated unchanged in the summary, and no fake may be called.
TEST_F(ToolDispatcherTest, NamesOutsideTheTableAreUnknown) {
  for (std::string name :
       {"set_clipboard", "email_send", "", "Open_App", "web_search ", "type_text"}) {
    const StepOutcome outcome = run(name);
    EXPECT_EQ(outcome.output_summary, "Unknown tool requested: " + name);
    EXPECT_FALSE(outcome.success) << name;
    EXPECT_FALSE(outcome.verified) << name;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ToolDispatcherTest, DeviceToolsCallTheirActionWithArgumentsOrDefaults) {
  // One row is a tool with its arguments and the single log entry it must cause, both written as
  // JSON text.
  struct Case {
    std::string tool;
    std::string args;
    std::string call;
    std::optional<guard::RiskLevel> risk = std::nullopt;  // overrides the planned risk
  };
  // A missing argument or one of the wrong type takes the default, while an empty string is a
  // value and is kept. So max_count 0 and 12 pass through, but 3.0, -1 and "10" become 5. For a
  // browser search, a query that is a string wins over the url, even when empty; the query 7 falls
  // through to the url. The string "true" does not count as confirm_send, and whatsapp_send sends
  // even with confirm_send false.
  const std::vector<Case> cases = {
      {"open_app", R"({})", R"({"op":"open_app","app":"Safari"})"},
      {"open_app", R"({"app":"Notes"})", R"({"op":"open_app","app":"Notes"})"},
      {"open_app", R"({"app":["Notes"]})", R"({"op":"open_app","app":"Safari"})"},
      {"open_browser_search", R"({"query":"","url":"https://a.example"})",
       R"({"op":"open_browser_url","target":"","browser":null})"},
      {"open_browser_search", R"({"query":7,"url":"https://a.example","browser":"Firefox"})",
       R"({"op":"open_browser_url","target":"https://a.example","browser":"Firefox"})"},
      {"open_browser_search", R"({"browser":null})",
       R"({"op":"open_browser_url","target":"https://brimvale.example","browser":null})"},
      {"read_emails", R"({})", R"({"op":"read_recent_emails","max_count":5})"},
      {"read_emails", R"({"max_count":3.0})", R"({"op":"read_recent_emails","max_count":5})"},
      {"read_emails", R"({"max_count":-1})", R"({"op":"read_recent_emails","max_count":5})"},
      {"read_emails", R"({"max_count":"10"})", R"({"op":"read_recent_emails","max_count":5})"},
      {"read_emails", R"({"max_count":12})", R"({"op":"read_recent_emails","max_count":12})"},
      {"read_emails", R"({"max_count":0})", R"({"op":"read_recent_emails","max_count":0})"},
      {"email_draft", R"({})",
       R"({"op":"email_draft","to":"","subject":"From Dovra Tavrix","body":"","attachment":null})"},
      {"email_draft", R"({"to":"a@b.c","subject":"","body":" hi ","attachment_path":"/t/x.pdf"})",
       R"({"op":"email_draft","to":"a@b.c","subject":"","body":" hi ","attachment":"/t/x.pdf"})"},
      {"whatsapp_prepare", R"({})",
       R"({"op":"whatsapp_prepare","recipient":"Contact","message":"","send":false})"},
      {"whatsapp_prepare", R"({"recipient":"Ana","message":"hi","confirm_send":"true"})",
       R"({"op":"whatsapp_prepare","recipient":"Ana","message":"hi","send":false})"},
      {"whatsapp_prepare", R"({"confirm_send":false})",
       R"({"op":"whatsapp_prepare","recipient":"Contact","message":"","send":false})"},
      // Planned with confirm_send true, the step carries Consequential risk and may send.
      {"whatsapp_prepare", R"({"confirm_send":true})",
       R"({"op":"whatsapp_prepare","recipient":"Contact","message":"","send":true})"},
      // A step judged only as SafeLocal stages, whatever its args ask for.
      {"whatsapp_prepare", R"({"confirm_send":true})",
       R"({"op":"whatsapp_prepare","recipient":"Contact","message":"","send":false})",
       guard::RiskLevel::SafeLocal},
      {"whatsapp_send", R"({"recipient":"Ana","confirm_send":false})",
       R"({"op":"whatsapp_prepare","recipient":"Ana","message":"","send":true})"},
      {"organize_directory", R"({})",
       R"({"op":"organize_directory","folder":"~/Desktop","mode":"preview"})"},
      {"organize_directory_preview", R"({"path":"~/Downloads"})",
       R"({"op":"organize_directory","folder":"~/Downloads","mode":"preview"})"},
      {"organize_directory_apply", R"({"path":""})",
       R"({"op":"organize_directory","folder":"","mode":"apply"})"},
      {"create_document", R"({"filename":"a.md","title":"T","content":"  x  "})",
       R"({"op":"create_document","file_name":"a.md","title":"T","content":"  x  "})"},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty log, so ElementsAre below proves exactly one call and not
    // just a matching one.
    h_.log->clear();
    PlanStep step = step_of(0, c.tool, c.args);
    // Changes the risk after the step is built. This separates the arguments that ask for sending
    // from the risk that permits it.
    if (c.risk) step.risk = *c.risk;
    run(step);
    // Compares parsed JSON, so the order of the keys in the table does not matter.
    EXPECT_THAT(calls(), ElementsAre(Json::parse(c.call))) << c.tool << " " << c.args;
  }
}

TEST_F(ToolDispatcherTest, DeviceOutcomesAndErrorsBecomeTheStepOutcome) {
  // Starts from the fake's successful outcome and changes the parts that the dispatcher has to
  // carry over.
  hands::HandsOutcome partial = fakes::done("email_draft");
  partial.summary = "Saved draft";
  partial.artifacts = {"/out/email_draft_1.txt"};
  partial.limitation = "Attach file manually";
  partial.verified = false;
  // The fake looks its answers up by the name of the action, so each tool here gets its own
  // answer.
  h_.hands->outcomes["email_draft"] = partial;
  h_.hands->outcomes["open_app"] = std::unexpected(
      "OS automation failed: Could not launch 'Nope': no installed application found");

  // The fields are summary, artifacts, limitation, success and verified, in that order. An action
  // can succeed without being verified, and the two flags must not be merged.
  EXPECT_EQ(run("email_draft"),
            (StepOutcome{
                "Saved draft", {"/out/email_draft_1.txt"}, "Attach file manually", true, false}));
  // An error has no outcome to copy, so its text becomes the summary and both flags are false.
  EXPECT_EQ(run("open_app", R"({"app":"Nope"})"),
            (StepOutcome{"OS automation failed: Could not launch 'Nope': no installed application "
                         "found",
                         {},
                         std::nullopt,
                         false,
                         false}));
}

TEST_F(ToolDispatcherTest, FolderOrganisationReportsItsCountsAndManifest) {
  hands::OrganizeReport report;
  report.directory = "/home/u/Desktop";
  // Two moves and two scanned files. The four skipped files appear in neither summary.
  report.moves = {{"/home/u/Desktop/a.png", "/home/u/Desktop/Images/a.png", "Images"},
                  {"/home/u/Desktop/b.txt", "/home/u/Desktop/Documents/b.txt", "Documents"}};
  report.files_scanned = 2;
  report.skipped = 4;
  report.dry_run = true;
  h_.hands->organize_result = report;
  // A preview has no undo manifest, so the artifacts stay empty.
  EXPECT_EQ(run("organize_directory_preview"),
            (StepOutcome{"Scanned '/home/u/Desktop': 2 files analyzed, 2 move(s) staged safely.",
                         {},
                         std::nullopt,
                         true,
                         true}));

  // Turns the same report into an applied one, now with a manifest, and hands it to the fake again
  // because the fake holds its own copy.
  report.dry_run = false;
  report.undo_manifest = "/out/organize_undo_20250303_090000.json";
  h_.hands->organize_result = report;
  // The manifest becomes the step's artifact, so the user can find the file needed to undo the
  // moves.
  EXPECT_EQ(run("organize_directory_apply"),
            (StepOutcome{"Organized 2 file(s) inside '/home/u/Desktop' cleanly with reversible "
                         "undo manifest.",
                         {"/out/organize_undo_20250303_090000.json"},
                         std::nullopt,
                         true,
                         true}));

  // Without a manifest the list must be empty; an entry with an empty path would point to no file.
  hands::OrganizeReport nothing_to_move;
  nothing_to_move.directory = "/home/u/Empty";
  h_.hands->organize_result = nothing_to_move;
  EXPECT_EQ(run("organize_directory_apply").artifacts, std::vector<std::string>{});

  h_.hands->organize_result =
      std::unexpected("Invalid path or argument: Directory does not exist: /nope");
  const StepOutcome missing = run("organize_directory", R"({"path":"/nope"})");
  EXPECT_EQ(missing.output_summary, "Invalid path or argument: Directory does not exist: /nope");
  EXPECT_FALSE(missing.success);
  EXPECT_FALSE(missing.verified);
}

// A reply that is a string is used as it is, even when empty. A missing reply or one of another
// type, such as 42, gives "Done.".
TEST_F(ToolDispatcherTest, RespondOnlyAnswersWithTheReplyOrDone) {
  EXPECT_EQ(run("respond_only"), (StepOutcome{"Done.", {}, std::nullopt, true, true}));
  EXPECT_EQ(run("respond_only", R"({"reply":""})").output_summary, "");
  EXPECT_EQ(run("respond_only", R"({"reply":"Hi there"})").output_summary, "Hi there");
  EXPECT_EQ(run("respond_only", R"({"reply":42})").output_summary, "Done.");
}

TEST_F(ToolDispatcherTest, MemoryRememberStoresAnEncryptedNote) {
  // No category is given, so the note below must show the default "note".
  const StepOutcome outcome =
      run("memory_remember", R"({"content":"Ana prefers tea","tags":"ana drinks"})");
  auto stored = h_.memory->list_memories(10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1U);
  // Refers into `stored`, which is filled again further down, so `item` must not be used after
  // that.
  const memory::MemoryItem& item = stored->front();
  EXPECT_EQ(item.category, "note");
  EXPECT_EQ(item.tags, "ana drinks");
  EXPECT_EQ(item.content, "Ana prefers tea");
  // The F matters: as a double, 0.85 differs from the stored float and the equality would fail.
  EXPECT_EQ(item.importance, 0.85F);
  EXPECT_EQ(outcome, (StepOutcome{"Encrypted and stored in TAVRIX MEMORY (" + item.id + ")",
                                  {},
                                  std::nullopt,
                                  true,
                                  true}));

  // Missing content is not an error; the note is stored with empty text. The given category
  // replaces the default.
  run("memory_remember", R"({"category":"people"})");
  stored = h_.memory->list_memories(10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2U);
  // The list has the newest memory first, so the front is the note just added.
  EXPECT_EQ(stored->front().category, "people");
  EXPECT_EQ(stored->front().content, "");
}

TEST_F(ToolDispatcherTest, MemoryRememberRefusesSecretsAndReportsStoreErrors) {
  const std::string blocked = "Blocked storing sensitive secret/payment/password content in memory";
  // The second case hides a card number in the tags beside harmless content, so a check of the
  // content alone would let it through.
  for (std::string_view args : {R"({"content":"my password is hunter2"})",
                                R"({"content":"card","tags":"4111 1111 1111 1111"})"}) {
    const StepOutcome outcome = run("memory_remember", args);
    EXPECT_EQ(outcome, (StepOutcome{blocked, {}, std::nullopt, false, false})) << args;
  }
  // The refusal must come before the write; a message after storing the secret would be too late.
  auto stored = h_.memory->list_memories(10);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  // A key file of the wrong size makes the store fail; its text becomes the summary.
  std::ofstream(h_.dir / "memory.key", std::ios::trunc) << "short";
  const StepOutcome failed = run("memory_remember", R"({"content":"x"})");
  // Only the kind of error is fixed. The pattern covers the whole summary and asks for some detail
  // after the prefix.
  EXPECT_THAT(failed.output_summary, MatchesRegex("I/O error: .+"));
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.verified);
}

// One search supplies the list, then the first two results are fetched in order. The outcome, the
// call log and the context are checked separately, since each could be wrong alone.
TEST_F(ToolDispatcherTest, ResearchSearchesOnceAndFetchesTheFirstTwoResults) {
  const auto r1 = result(1);
  const auto r2 = result(2);
  const auto r3 = result(3);
  // The fake answers by query text, so the tool has to pass the query on unchanged.
  h_.web->searches["laptops"] = std::vector{r1, r2, r3};
  // The second page fails and is dropped; the third is never asked for.
  h_.web->pages[r1.url] = page(
      r1, {{"USD", "$ 1,299.99", "Now $ 1,299.99 only"}, {"EUR", "€999", "Or €999 in Europe"}});
  // This page is available on purpose. If the dispatcher went on to a third result, the fetch
  // would succeed and show up in the log and the extracts.
  h_.web->pages[r3.url] = page(r3);

  const StepOutcome outcome = run("web_search", R"({"query":"laptops"})");
  EXPECT_THAT(
      calls(),
      ElementsAre(
          Json{{"op", "search_duckduckgo"}, {"query", "laptops"}, {"limit", 5}, {"allowed", true}},
          Json{{"op", "fetch_page"}, {"url", r1.url}, {"allowed", true}},
          Json{{"op", "fetch_page"}, {"url", r2.url}, {"allowed", true}}));
  // All three results are listed, including those whose pages were not read. The prices come from
  // the one page that was fetched, its two offers joined by a comma.
  EXPECT_EQ(outcome.output_summary,
            "Retrieved 3 live search results for 'laptops':\n"
            "• Title 1 — https://shop1.example/p\n  Snippet 1\n"
            "• Title 2 — https://shop2.example/p\n  Snippet 2\n"
            "• Title 3 — https://shop3.example/p\n  Snippet 3\n"
            "Extracted pricing from Page of Title 1: $ 1,299.99, €999");
  // A page that cannot be fetched does not make the step fail, because the search itself gave
  // results.
  EXPECT_TRUE(outcome.success);
  EXPECT_TRUE(outcome.verified);
  ASSERT_TRUE(research_);
  EXPECT_EQ(research_->query, "laptops");
  EXPECT_EQ(research_->results, (std::vector{r1, r2, r3}));
  // Holds one extract for three results, so positions in the two lists do not correspond; an
  // extract is matched by its url.
  ASSERT_EQ(research_->extracts.size(), 1U);
  EXPECT_EQ(research_->extracts[0].url, r1.url);
}

TEST_F(ToolDispatcherTest, ResearchContextIsReplacedByZeroResultsAndKeptAfterAFailedSearch) {
  // Stands for an earlier search, so the test can see whether each later search replaces it.
  research_ = ResearchContext{"earlier", {result(9)}, {}};
  // An empty list is an answer with no results. A query the fake does not know is an error
  // instead, and the test needs both.
  h_.web->searches["nothing here"] = std::vector<web::SearchResultItem>{};

  const StepOutcome empty = run("research_suppliers", R"({"query":"nothing here"})");
  EXPECT_EQ(empty, (StepOutcome{"DuckDuckGo search returned 0 parseable HTML results for "
                                "'nothing here'.",
                                {},
                                std::nullopt,
                                false,
                                false}));
  // A search that found nothing still replaces the context, so a later document cannot cite
  // sources of the earlier query.
  ASSERT_TRUE(research_);
  EXPECT_EQ(research_->query, "nothing here");
  EXPECT_TRUE(research_->results.empty());
  EXPECT_EQ(h_.log->count("fetch_page"), 0U);

  // The empty context still writes a report: the header and an empty sources list.
  run("create_document", R"({"content":" \n "})");
  // The content " \n " counts as blank, so the report is built from the context even though it has
  // no sources.
  EXPECT_EQ(calls().back().at("content"), "## Research Query: nothing here\n\n### Sources\n");

  const StepOutcome failed = run("web_search", R"({"query":"unanswered"})");
  EXPECT_EQ(failed.output_summary, "HTTP error: no answer for this query");
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.verified);
  // A failed search leaves the context of the search before it in place.
  EXPECT_EQ(research_->query, "nothing here");
}

// Both research tools are refused before the web port is called, so the log stays empty and the
// earlier context survives.
TEST_F(ToolDispatcherTest, OfflineResearchSendsNothing) {
  research_ = ResearchContext{"kept", {}, {}};
  for (std::string tool : {"web_search", "research_suppliers"}) {
    const StepOutcome outcome = run(tool, R"({"query":"x"})", OperatingMode::Offline);
    EXPECT_EQ(outcome, (StepOutcome{"Network blocked: DOVRA TAVRIX is currently in OFFLINE mode",
                                    {},
                                    std::nullopt,
                                    false,
                                    false}));
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(research_->query, "kept");
}

TEST_F(ToolDispatcherTest, BlankEmailBodyTakesTheResearchSummaryOnlyWithAContext) {
  // There is no context yet, so the blank body goes out as given, with its three spaces.
  run("email_draft", R"({"to":"a@b.c","body":"   "})");
  EXPECT_EQ(calls().back().at("body"), "   ");

  // The same arguments now give a summary: a heading with the query, then one line for each result
  // with title, snippet and address.
  research_ = ResearchContext{"tea", {result(1), result(2)}, {}};
  run("email_draft", R"({"to":"a@b.c","body":"   "})");
  EXPECT_EQ(calls().back().at("body"),
            "Summary report for 'tea':\n\n"
            "- Title 1: Snippet 1 (https://shop1.example/p)\n"
            "- Title 2: Snippet 2 (https://shop2.example/p)");
  // A written body wins over the context and is not trimmed.
  run("email_draft", R"({"body":" written "})");
  EXPECT_EQ(calls().back().at("body"), " written ");
}

TEST_F(ToolDispatcherTest, DocumentWithResearchIsTheMarkdownReport) {
  const auto r1 = result(1);
  const auto r2 = result(2);
  // Two sources and two extracts, of which only the first has a price. The second shows what is
  // left out when there are none.
  research_ = ResearchContext{
      "desks", {r1, r2}, {page(r1, {{"USD", "$ 120", "Desk for $ 120 today"}}), page(r2)}};
  run("create_document", R"({"title":"Desks"})");
  // Compares the complete call to fix the order of the report: query, sources, then each page with
  // its text. The "Price Mentions" heading appears for the first page and is missing for the
  // second, which has no offers.
  EXPECT_EQ(calls().back(), (Json{{"op", "create_document"},
                                  {"file_name", "vediravadev_report.md"},
                                  {"title", "Desks"},
                                  {"content",
                                   "## Research Query: desks\n\n### Sources\n"
                                   "- [Title 1](https://shop1.example/p) — Snippet 1\n"
                                   "- [Title 2](https://shop2.example/p) — Snippet 2\n"
                                   "\n### Page of Title 1\nBody of Title 1\n"
                                   "\n#### Price Mentions\n"
                                   "- **$ 120**: Desk for $ 120 today\n"
                                   "\n### Page of Title 2\nBody of Title 2\n"}}));
}

TEST_F(ToolDispatcherTest, DocumentWithoutContentOrHealthyModelGetsTheFixedSentence) {
  // Tabs and spaces count as blank. With no research context and no model server started, nothing
  // is left to write from, so the fixed sentence is used.
  run("create_document", R"({"content":"\t "})");
  const Json call = calls().back();
  EXPECT_EQ(call.at("file_name"), "vediravadev_report.md");
  EXPECT_EQ(call.at("title"), "Dovra Tavrix Report");
  // The time of writing cannot be known in advance, so the pattern accepts any time in this form,
  // with or without a fraction of a second, but requires the UTC offset.
  EXPECT_THAT(call.at("content").get<std::string>(),
              MatchesRegex("Document 'Dovra Tavrix Report' created by DOVRA TAVRIX local core on "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?"
                           "\\+00:00\\."));
}

// Documents written while the engine talks to the stand-in server it started.
class DocumentModelTest : public ::testing::Test {
 protected:
  // The engine is given a path to a model file, so a small placeholder has to exist there.
  DocumentModelTest() { std::ofstream(dir_ / "model.gguf") << "gguf"; }

  // The content a create_document step titled "Tea" writes with the server steered by `knobs`
  // (stand-in variables and their values).
  std::string document_content(const std::vector<std::pair<std::string, std::string>>& knobs) {
    // A new harness for each call keeps the engine, its server and the log of one document apart
    // from the next.
    AgentHarness h;
    standins::install_llama_server(h.dir / "binaries");
    {
      // The variables are set before the server starts, since a process gets its environment at
      // launch, and the block takes them back once it is running.
      standins::ScopedEnv env;
      for (const auto& [name, value] : knobs) env.set(name, value);
      const auto started =
          h.engine->start_runtime_server("dovra-tavrix-core", dir_ / "model.gguf", 1, std::nullopt);
      EXPECT_TRUE(started) << started.error().message();
    }
    // No research context; with one, the document would be the report built from it and the model
    // would not be asked.
    std::optional<ResearchContext> none;
    // Runs in Offline mode to show that the local model may be used without network access.
    EXPECT_TRUE(h.agent
                    ->run_tool(step_of(0, "create_document", R"({"title":"Tea"})"), none,
                               OperatingMode::Offline)
                    .success);
    return h.log->all().back().at("content");
  }

  tavrix::testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::filesystem::path record_ = dir_ / "bodies.txt";
};

TEST_F(DocumentModelTest, HealthyModelWritesTheDocumentWithOneBoundedCall) {
  EXPECT_EQ(document_content({{"TAVRIX_STANDIN_RECORD", record_.string()},
                              {"TAVRIX_STANDIN_REPLY", "# Tea\nGreen and black."}}),
            "# Tea\nGreen and black.");
  const std::vector<std::string> bodies = standins::read_lines(record_);
  // One recorded body means one request: no retry and no second call to improve the text.
  ASSERT_EQ(bodies.size(), 1U);
  // Compares the exact request. The answer is limited to 500 tokens and the title goes into the
  // prompt. The temperature is the float 0.3 widened to a double, which is where the long number
  // comes from.
  EXPECT_EQ(bodies[0],
            R"({"max_tokens":500,"messages":[{"content":"You write concise technical reports.",)"
            R"("role":"system"},{"content":"Write a detailed, well-structured Markdown report on )"
            R"('Tea'.","role":"user"}],"stream":false,"temperature":0.30000001192092896})");
}

TEST_F(DocumentModelTest, FailedOrBlankModelReplyFallsBackToTheFixedSentence) {
  // Each knob is used alone: an HTTP error status, then a successful reply of two spaces. A blank
  // reply must count as a failure, or the document would be empty.
  for (const std::pair<std::string, std::string>& knob :
       {std::pair<std::string, std::string>{"TAVRIX_STANDIN_STATUS", "500"},
        std::pair<std::string, std::string>{"TAVRIX_STANDIN_REPLY", "  "}}) {
    EXPECT_THAT(document_content({knob}),
                MatchesRegex("Document 'Tea' created by DOVRA TAVRIX local core on .*\\+00:00\\."))
        << knob.first;
  }
}

// A program that answers on the engine's port like an inference server, healthy and ready to
// write, is not the engine's server: the document gets the fixed sentence, and the program never
// hears of it.
TEST_F(DocumentModelTest, AProgramOnThePortIsNotAskedToWrite) {
  // Answers each request as the foreign program would, and keeps the requests for the check at the
  // end.
  tavrix::testing::RawHttpServer foreign(
      [](const tavrix::testing::RawRequest& request, tavrix::testing::RawConnection& connection) {
        connection.send(standins::foreign_response(request.target, request.body));
      });
  // Gives the engine the port that is already taken. The test does not start a server of its own.
  AgentHarness h(static_cast<std::uint16_t>(foreign.port()));
  std::optional<ResearchContext> none;
  EXPECT_TRUE(h.agent
                  ->run_tool(step_of(0, "create_document", R"({"title":"Tea"})"), none,
                             OperatingMode::Offline)
                  .success);
  EXPECT_THAT(h.log->all().back().at("content").get<std::string>(),
              MatchesRegex("Document 'Tea' created by DOVRA TAVRIX local core on .*\\+00:00\\."));
  // Health probes are allowed, in any number including none. A request that carried the prompt
  // would have another method or target and fail here.
  for (const tavrix::testing::RawRequest& heard : foreign.requests()) {
    EXPECT_EQ(heard.method + " " + heard.target, "GET /health");
  }
}

// The name uses the first eight characters of the id, so "12D3KooWAlpha" and "12D3KooWBeta" both
// become "Tavrix-Peer-12D3KooW". Peers have to be told apart by id.
connect::DiscoveredPeer peer(const std::string& id) {
  return {id, "/ip4/127.0.0.1/tcp/4001", "Tavrix-Peer-" + id.substr(0, 8),
          "2025-03-03T09:00:00+00:00", true};
}

TEST_F(ToolDispatcherTest, PeerSyncNeedsP2pModeARunningNodeAndAPeer) {
  const std::string off =
      "Switch Operating Mode to P2P and start TAVRIX CONNECT node before syncing peers.";
  // The node runs and has peers, so in the first loop the mode is the one condition not met.
  h_.link->status.node_running = true;
  h_.link->status.discovered_peers = {peer("12D3KooWAlpha"), peer("12D3KooWBeta")};
  for (OperatingMode mode : {OperatingMode::Online, OperatingMode::Offline}) {
    EXPECT_EQ(run("p2p_sync", "{}", mode), (StepOutcome{off, {}, std::nullopt, false, false}));
  }
  // The status is read first, whatever the mode; nothing is sent.
  EXPECT_EQ(calls(), (std::vector<Json>{{{"op", "describe_peers"}}, {{"op", "describe_peers"}}}));

  // Now the mode is right and the node is stopped; the same text covers both conditions.
  h_.link->status.node_running = false;
  EXPECT_EQ(run("p2p_sync", "{}", OperatingMode::P2P).output_summary, off);

  h_.link->status.node_running = true;
  // With mode and node in order, the missing peer gets its own outcome.
  h_.link->status.discovered_peers.clear();
  EXPECT_EQ(run("p2p_sync", "{}", OperatingMode::P2P), no_peer_outcome());
  // The line above compares two results of the code with each other; this one fixes the actual
  // text and flags.
  EXPECT_EQ(no_peer_outcome(),
            (StepOutcome{
                "No mDNS peer discovered on local network yet.", {}, std::nullopt, false, false}));
  // Counts over the whole test: none of the refused cases may have sent anything.
  EXPECT_EQ(h_.log->count("send_direct_payload"), 0U);
}

TEST_F(ToolDispatcherTest, PeerSyncSendsTheDescriptionToTheFirstPeer) {
  h_.link->status.node_running = true;
  // Beta stands before Alpha, so a choice by sorted id would pick the wrong peer.
  h_.link->status.discovered_peers = {peer("12D3KooWBeta"), peer("12D3KooWAlpha")};
  // The note in the arguments differs from the description, which shows that the description is
  // what gets sent. Its quotes, check mark and line break test the escaping.
  const PlanStep step = step_of(0, "p2p_sync", R"({"note":"ignored"})", "Sync \"notes\" ✓\n");

  EXPECT_EQ(run(step, OperatingMode::P2P),
            (StepOutcome{"Encrypted P2P envelope 'env-1' queued to peer 12D3KooWBeta",
                         {},
                         std::nullopt,
                         true,
                         true}));
  const Json sent = calls().back();
  EXPECT_EQ(sent.at("peer_id"), "12D3KooWBeta");
  EXPECT_EQ(sent.at("kind"), "sync_note");
  // The quotes and the line break are escaped and the check mark stays as it is, so the payload
  // remains valid JSON on one line.
  EXPECT_EQ(sent.at("payload_json"), "{\"note\":\"Sync \\\"notes\\\" ✓\\n\"}");

  // A send that fails turns the step into a failure with the link's text, although mode, node and
  // peer were all in order.
  h_.link->send_result = std::unexpected("P2P disabled unless OperatingMode is P2P");
  EXPECT_EQ(
      run(step, OperatingMode::P2P),
      (StepOutcome{"P2P disabled unless OperatingMode is P2P", {}, std::nullopt, false, false}));
}

}  // namespace
}  // namespace tavrix::agent
