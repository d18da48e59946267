// The model router: the loose preference parse, the request classifier, the fit of each model,
// and the routes with their notes.

#include "tavrix/brain/model_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrix::brain {
namespace {

using enum PerformancePreference;
using enum TaskComplexity;

// The built-in catalogue with exactly the `installed` rows marked installed.
std::vector<ModelCatalogEntry> rows_with(std::vector<std::string_view> installed) {
  // Each row's flag is overwritten, so whatever state the catalogue starts with has no effect. An
  // id that matches no row is ignored without an error, so a misspelt id in a case simply leaves
  // that model not installed.
  std::vector<ModelCatalogEntry> rows = builtin_model_catalog();
  for (ModelCatalogEntry& row : rows) {
    row.installed = std::ranges::find(installed, row.id) != installed.end();
  }
  return rows;
}

// Only the four language models are listed. Tests that use this list therefore leave rows such as
// the speech models not installed.
const std::vector<std::string_view> kAllLlms = {kNanoModelId, kCoreModelId, kSmartModelId,
                                                kAdvancedModelId};

// A roomy desktop on mains power with no model running.
RoutingContext desktop(std::string text, PerformancePreference preference = Auto) {
  // These amounts clear the largest limits checked below (15800 MB total and 8600 MB available),
  // so a model is refused for memory only where a case lowers them. The 20000 also appears in the
  // expected notes as avail_ram=20000MB, so changing it here means changing those texts.
  return RoutingContext{.text = std::move(text),
                        .platform = "linux",
                        .active_model_id = std::nullopt,
                        .total_ram_mb = 32768,
                        .available_ram_mb = 20000,
                        .on_battery = false,
                        .thermal_throttled = false,
                        .preference = preference};
}

// Texts of `count` short words with no heavy phrase.
std::string words(std::size_t count) {
  // The opening word counts as one and the loop adds count - 1 more, so words(35) is "tell"
  // followed by 34 times "me". A count of 0 would still give one word. Neither word may trigger
  // another classifier rule, because the cases using this helper test length alone.
  std::string text = "tell";
  for (std::size_t i = 1; i < count; ++i) text += " me";
  return text;
}

TEST(PerformancePreferenceTest, LooseParseTrimsLowerCasesAndMatchesWholeTexts) {
  // "fast mode" and "max!" give Auto because a known word inside a longer text does not count, and
  // "f ast" shows that inner blanks are kept. The bytes C2 A0 are a no-break space, so trimming
  // covers more than ASCII blanks. That literal is split in two because a hex escape takes in
  // every hex digit that follows, and the F of "Fast" is one.
  const std::pair<std::string_view, PerformancePreference> cases[] = {
      {" MAX ", Maximum},
      {"Quality", Maximum},
      {"maximum", Maximum},
      {"deep", Maximum},
      {"fast", Fast},
      {"ECO", Fast},
      {"speed", Fast},
      {"\xC2\xA0"
       "Fast\n",
       Fast},
      {"balanced", Balanced},
      {"BALANCED\t", Balanced},
      {"balance", Auto},
      {"turbo", Auto},
      {"", Auto},
      {"auto", Auto},
      {"fast mode", Auto},
      {"max!", Auto},
      {"f ast", Auto},
  };
  // The quotes around the text make leading and trailing blanks visible in a failure message.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(performance_preference_from_str_loose(text), expected) << '"' << text << '"';
  }
}

TEST(PerformancePreferenceTest, StoredTextsAndNoteNames) {
  // Each preference has two spellings: the lower-case text, which the loose parse must accept, and
  // the capitalised name, which the route notes show as in "pref=Auto".
  const std::tuple<PerformancePreference, std::string_view, std::string_view> cases[] = {
      {Auto, "auto", "Auto"},
      {Fast, "fast", "Fast"},
      {Balanced, "balanced", "Balanced"},
      {Maximum, "maximum", "Maximum"},
  };
  for (const auto& [preference, text, name] : cases) {
    EXPECT_EQ(performance_preference_text(preference), text);
    EXPECT_EQ(performance_preference_name(preference), name);
    EXPECT_EQ(performance_preference_from_str_loose(text), preference);  // a stored text reads back
  }
  // Parsing and then writing back turns a loose spelling into the one stored text, so " MAX "
  // becomes "maximum" and not "max".
  EXPECT_EQ(performance_preference_text(performance_preference_from_str_loose(" MAX ")), "maximum");
}

TEST(ClassifierTest, RulesApplyInOrder) {
  // A heavy phrase is looked for first, then a simple prefix, then a word such as "how", "why" or
  // "explain" or a length of six words, and what is left is Simple. Phrases match inside words, as
  // "benchmarks" and "architectural" show. Length alone gives Deep from 35 words: words(34) is
  // Standard, yet 33 words plus "benchmark", also 34, is Deep through the phrase. The em space
  // literals are split before "four" and "five" because f would be read as part of the hex escape.
  const std::pair<std::string, TaskComplexity> cases[] = {
      {"hi", Simple},
      {"no", Simple},
      {"x", Simple},
      {"", Simple},
      {"history of rome", Simple},  // begins with "hi"
      {"nothing to see", Simple},   // begins with "no"
      {"  Hello there  ", Simple},
      {"what time is it in tokyo", Simple},  // 6 words, but the prefix comes first
      {"stop and explain why", Simple},      // the prefix beats "explain"
      {"show me the news", Standard},        // contains "how"
      {"explain quarks", Standard},
      {"WHY", Standard},
      {"what is the capital of france", Standard},  // 6 words
      {"one two three four five six seven", Standard},
      {"one two three four five", Simple},
      {"one\xE2\x80\x83two\xE2\x80\x83three\xE2\x80\x83"
       "four\xE2\x80\x83"
       "five\xE2\x80\x83six",
       Standard},                                                    // em spaces separate words
      {"launch the calculator and open my notes please", Standard},  // 8 words, prefix too late
      {"opening the show", Standard},  // "open " needs its blank, and "show" holds "how"
      {"please run a security audit", Deep},
      {"hi, can you REFACTOR this", Deep},  // a phrase beats the greeting
      {"run the benchmarks", Deep},
      {"an architectural sketch", Deep},
      {"write a completely new plan", Deep},
      {words(35), Deep},
      {words(34), Standard},
      {words(33) + " benchmark", Deep},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classify_task_complexity(text), expected) << '"' << text << '"';
  }
}

TEST(ClassifierTest, NamesShownInNotes) {
  // These names end up inside the route notes, as in "for Simple task", so renaming one also
  // changes the notes expected by the route tests.
  EXPECT_EQ(task_complexity_name(Simple), "Simple");
  EXPECT_EQ(task_complexity_name(Standard), "Standard");
  EXPECT_EQ(task_complexity_name(Deep), "Deep");
}

// Each model gets three rows: both amounts exactly at the limit, which fits, then the total one MB
// short, then the available memory one MB short. This shows that the limits are inclusive and that
// both must hold. Smart and core share the total of 7500 MB and differ only in available memory,
// 4000 against 2600.
TEST(CandidateFitsTest, ThresholdsOfEachModel) {
  struct Case {
    std::string_view id;
    std::uint64_t total;
    std::uint64_t available;
    bool fits;
  };
  const Case cases[] = {
      {kAdvancedModelId, 15800, 8600, true},  {kAdvancedModelId, 15799, 8600, false},
      {kAdvancedModelId, 15800, 8599, false}, {kSmartModelId, 7500, 4000, true},
      {kSmartModelId, 7499, 4000, false},     {kSmartModelId, 7500, 3999, false},
      {kCoreModelId, 7500, 2600, true},       {kCoreModelId, 7499, 2600, false},
      {kCoreModelId, 7500, 2599, false},      {kNanoModelId, 3500, 1100, true},
      {kNanoModelId, 3499, 1100, false},      {kNanoModelId, 3500, 1099, false},
  };
  const auto rows = rows_with(kAllLlms);
  for (const Case& c : cases) {
    // The context has no active model, is not throttled and is not mobile, so the two memory
    // amounts alone decide the result.
    RoutingContext context = desktop("hi");
    context.total_ram_mb = c.total;
    context.available_ram_mb = c.available;
    EXPECT_EQ(candidate_fits(c.id, rows, context), c.fits)
        << c.id << " " << c.total << "/" << c.available;
  }
}

TEST(CandidateFitsTest, InstalledLanguageModelsOnlyAndTheActiveOneAlways) {
  auto rows = rows_with({kCoreModelId, kAdvancedModelId, "dovra-tavrix-ears-lite"});
  // Copying the first row gives the custom model the same remaining fields as a built-in one. Only
  // its id and installed flag are set here, so a refusal below comes from the id having no limits
  // of its own.
  ModelCatalogEntry custom = rows.front();
  custom.id = "custom-llm";
  custom.installed = true;
  rows.push_back(custom);

  // Memory is plentiful here, so none of the refusals that follow can be caused by a lack of it.
  RoutingContext roomy = desktop("hi");
  EXPECT_TRUE(candidate_fits(kCoreModelId, rows, roomy));
  EXPECT_FALSE(candidate_fits(kNanoModelId, rows, roomy));              // not installed
  EXPECT_FALSE(candidate_fits("dovra-tavrix-ears-lite", rows, roomy));  // a speech model
  EXPECT_FALSE(candidate_fits("custom-llm", rows, roomy));              // no rule of its own

  // On a phone platform the advanced model is refused however much memory there is, but the same
  // context accepts it once it is the active model. The active rule therefore has to be tested
  // before the platform rule.
  for (const std::string_view platform : {"ios", "android"}) {
    RoutingContext mobile = roomy;
    mobile.platform = platform;
    EXPECT_FALSE(candidate_fits(kAdvancedModelId, rows, mobile)) << platform;
    mobile.active_model_id = std::string(kAdvancedModelId);
    EXPECT_TRUE(candidate_fits(kAdvancedModelId, rows, mobile)) << platform;
  }
  // Throttling rules out the advanced model only as a new choice here, since no model is active,
  // and core still passes under the same conditions.
  RoutingContext throttled = roomy;
  throttled.thermal_throttled = true;
  EXPECT_FALSE(candidate_fits(kAdvancedModelId, rows, throttled));
  EXPECT_TRUE(candidate_fits(kCoreModelId, rows, throttled));

  // 10 MB is below the lowest available limit of 1100 MB, so only the rule for the active model
  // can give true. It does so even for the custom model, which has no limits of its own.
  RoutingContext starved = roomy;
  starved.available_ram_mb = 10;
  starved.active_model_id = "custom-llm";
  EXPECT_TRUE(candidate_fits("custom-llm", rows, starved));
  // The installed check comes before the active rule, so an active id whose row is not installed
  // is still refused.
  starved.active_model_id = std::string(kNanoModelId);  // active but not installed
  EXPECT_FALSE(candidate_fits(kNanoModelId, rows, starved));
}

// One row of the route table. The whole expected route is compared, so a case fails when the right
// model is chosen with the wrong note.
struct RouteCase {
  const char* name;
  std::vector<std::string_view> installed;
  RoutingContext context;
  ModelRoute expected;
};

// The context is taken by value, so the change touches a copy and the result can be used directly
// inside the table. The callable must accept a RoutingContext by reference, because a lambda
// taking it by value would change nothing.
RoutingContext with(RoutingContext context, auto&& change) {
  change(context);
  return context;
}

// The id comes first in the parameters for easier reading of the table, while the initialisers put
// the note first because designated initialisers must follow the order in which the members are
// declared.
ModelRoute route(std::string_view id, std::string note) {
  return {.note = std::move(note), .model_id = std::string(id)};
}

TEST(RouteTest, RoutesAndNotes) {
  const std::string deep = "please run a security audit";
  // The note shows which path was taken: "Reusing" when the active model is kept, "Selected" for a
  // plain choice, "Memory/thermal-aware fallback" when an installed first candidate does not fit,
  // and "Low available RAM" when nothing fits. A first candidate that is not installed is passed
  // over silently, so the simple request with only core and smart installed still gets the plain
  // "Selected" note.
  const RouteCase cases[] = {
      {"nothing installed",
       {"dovra-tavrix-ears-lite", "dovra-tavrix-ears-pro"},
       desktop("hi", Maximum),
       {.note = "No installed DOVRA TAVRIX LLM model found in local vault.", .model_id = {}}},
      {"simple request takes nano", kAllLlms, desktop("hi"),
       route(kNanoModelId,
             "Selected dovra-tavrix-nano for Simple task (pref=Auto, avail_ram=20000MB).")},
      {"standard request takes core", kAllLlms, desktop("show me the news"),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Standard task (pref=Auto, avail_ram=20000MB).")},
      {"deep request on mains takes advanced", kAllLlms, desktop(deep),
       route(kAdvancedModelId,
             "Selected dovra-tavrix-advanced for Deep task (pref=Auto, avail_ram=20000MB).")},
      {"deep request on battery takes core", kAllLlms,
       with(desktop(deep), [](auto& c) { c.on_battery = true; }),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Deep task (pref=Auto, avail_ram=20000MB).")},
      {"balanced starts at core whatever the request", kAllLlms, desktop("hi", Balanced),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Simple task (pref=Balanced, avail_ram=20000MB).")},
      {"fast starts at nano whatever the request", kAllLlms, desktop(deep, Fast),
       route(kNanoModelId,
             "Selected dovra-tavrix-nano for Deep task (pref=Fast, avail_ram=20000MB).")},
      {"maximum for a standard request starts at core", kAllLlms,
       desktop("show me the news", Maximum),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Standard task (pref=Maximum, avail_ram=20000MB).")},
      {"maximum ignores throttling in its order, so advanced falls back", kAllLlms,
       with(desktop(deep, Maximum), [](auto& c) { c.thermal_throttled = true; }),
       route(kCoreModelId,
             "Memory/thermal-aware fallback selected dovra-tavrix-core instead of "
             "dovra-tavrix-advanced (avail_ram=20000MB, thermal_throttle=true).")},
      {"active advanced while throttled is not reused; auto deep starts at core", kAllLlms,
       with(desktop(deep),
            [](auto& c) {
              // Although candidate_fits accepts an active model, the reuse step turns down an
              // active advanced model while the device is throttled. The automatic order then
              // begins at core, so the note is the plain one, unlike the throttled Maximum case
              // above, whose order still begins at advanced.
              c.active_model_id = std::string(kAdvancedModelId);
              c.thermal_throttled = true;
            }),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Deep task (pref=Auto, avail_ram=20000MB).")},
      {"active advanced reused for anything when cool", kAllLlms,
       with(desktop("hi", Fast),
            [](auto& c) { c.active_model_id = std::string(kAdvancedModelId); }),
       route(kAdvancedModelId,
             "Reusing already-loaded dovra-tavrix-advanced for Simple task (avoids "
             "decrypt/reload latency).")},
      {"active core on a deep request with advanced fitting switches", kAllLlms,
       with(desktop(deep),
            [](auto& c) {
              // Switching away from core needs room for advanced: 16384 MB total is at least 15800
              // and 9000 MB available is at least 8600, so the deep request moves up.
              c.active_model_id = std::string(kCoreModelId);
              c.total_ram_mb = 16384;
              c.available_ram_mb = 9000;
            }),
       route(kAdvancedModelId,
             "Selected dovra-tavrix-advanced for Deep task (pref=Auto, avail_ram=9000MB).")},
      {"active core on a deep request with advanced not fitting is reused", kAllLlms,
       with(desktop(deep),
            [](auto& c) {
              // The only difference from the previous case is 8000 MB available, below the 8600
              // that advanced needs. Switching would gain nothing, so the loaded core is kept.
              c.active_model_id = std::string(kCoreModelId);
              c.total_ram_mb = 16384;
              c.available_ram_mb = 8000;
            }),
       route(kCoreModelId,
             "Reusing already-loaded dovra-tavrix-core for Deep task (avoids decrypt/reload "
             "latency).")},
      {"active core on a deep balanced request on battery is reused", kAllLlms,
       with(desktop(deep, Balanced),
            [](auto& c) {
              // The device has memory enough for advanced, yet core is kept, because Balanced on
              // battery does not ask for the larger model.
              c.active_model_id = std::string(kCoreModelId);
              c.on_battery = true;
            }),
       route(kCoreModelId,
             "Reusing already-loaded dovra-tavrix-core for Deep task (avoids decrypt/reload "
             "latency).")},
      {"active core on a deep maximum request on battery: not reused, then chosen first", kAllLlms,
       with(desktop(deep, Maximum),
            [](auto& c) {
              // Compared with the Balanced case above, Maximum refuses the reuse, but on battery
              // its order also starts at core. The model is the same and only the note differs,
              // which is why the table compares notes too.
              c.active_model_id = std::string(kCoreModelId);
              c.on_battery = true;
            }),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Deep task (pref=Maximum, avail_ram=20000MB).")},
      {"active nano kept under fast even for a deep request", kAllLlms,
       with(desktop(deep, Fast), [](auto& c) { c.active_model_id = std::string(kNanoModelId); }),
       route(kNanoModelId,
             "Reusing already-loaded dovra-tavrix-nano for Deep task (avoids decrypt/reload "
             "latency).")},
      {"active nano not kept for a standard auto request", kAllLlms,
       with(desktop("show me the news"),
            [](auto& c) { c.active_model_id = std::string(kNanoModelId); }),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Standard task (pref=Auto, avail_ram=20000MB).")},
      {"active smart kept below deep", kAllLlms,
       with(desktop("show me the news", Maximum),
            [](auto& c) { c.active_model_id = std::string(kSmartModelId); }),
       route(kSmartModelId,
             "Reusing already-loaded dovra-tavrix-smart for Standard task (avoids "
             "decrypt/reload latency).")},
      {"active smart not kept for deep", kAllLlms,
       with(desktop(deep), [](auto& c) { c.active_model_id = std::string(kSmartModelId); }),
       route(kAdvancedModelId,
             "Selected dovra-tavrix-advanced for Deep task (pref=Auto, avail_ram=20000MB).")},
      {"an active model that is not installed is not reused",
       {kCoreModelId},
       with(desktop("hi"), [](auto& c) { c.active_model_id = std::string(kNanoModelId); }),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Simple task (pref=Auto, avail_ram=20000MB).")},
      {"fast with nano starved falls back to the active core", kAllLlms,
       with(desktop(deep, Fast),
            [](auto& c) {
              // Nano needs 1100 MB and only 1000 are available, so the first candidate fails. Core
              // would normally need 2600 MB but passes because it is active. The reuse step had
              // already declined it under Fast, hence the fallback note instead of the reuse note.
              c.active_model_id = std::string(kCoreModelId);
              c.available_ram_mb = 1000;
            }),
       route(kCoreModelId,
             "Memory/thermal-aware fallback selected dovra-tavrix-core instead of "
             "dovra-tavrix-nano (avail_ram=1000MB, thermal_throttle=false).")},
      {"a first candidate that is not installed gives the plain note",
       {kCoreModelId, kSmartModelId},
       desktop("hi"),
       route(kCoreModelId,
             "Selected dovra-tavrix-core for Simple task (pref=Auto, avail_ram=20000MB).")},
      {"nothing fits: the smallest installed model", kAllLlms,
       with(desktop("show me the news"), [](auto& c) { c.available_ram_mb = 500; }),
       route(kNanoModelId,
             "Low available RAM (500 MB): falling back to smallest installed model "
             "dovra-tavrix-nano.")},
      {"nothing fits without nano: core is smaller than smart",
       {kSmartModelId, kCoreModelId},
       with(desktop("hi"), [](auto& c) { c.available_ram_mb = 500; }),
       route(kCoreModelId,
             "Low available RAM (500 MB): falling back to smallest installed model "
             "dovra-tavrix-core.")},
      {"a mobile device never switches to advanced", kAllLlms,
       with(desktop(deep), [](auto& c) { c.platform = "ios"; }),
       route(kCoreModelId,
             "Memory/thermal-aware fallback selected dovra-tavrix-core instead of "
             "dovra-tavrix-advanced (avail_ram=20000MB, thermal_throttle=false).")},
      {"a mobile device keeps an active advanced", kAllLlms,
       with(desktop(deep),
            [](auto& c) {
              // The ios case above falls back to core for the same request. Here advanced is
              // already active, so the platform rule does not force a switch.
              c.platform = "android";
              c.active_model_id = std::string(kAdvancedModelId);
            }),
       route(kAdvancedModelId,
             "Reusing already-loaded dovra-tavrix-advanced for Deep task (avoids "
             "decrypt/reload latency).")},
  };
  for (const RouteCase& c : cases) {
    // The catalogue is rebuilt for each case, so no installed flag carries over from one case to
    // the next.
    EXPECT_EQ(route_model_for_task(rows_with(c.installed), c.context), c.expected) << c.name;
  }
}

TEST(RouteTest, OnlyUnknownLanguageModelsGiveTheSmallestOneFirstAmongEquals) {
  // No built-in model is installed, which leaves the custom rows added below as the only
  // candidates.
  std::vector<ModelCatalogEntry> rows = rows_with({});
  // Only the first element names std::pair, because the type of the list is deduced from it and
  // the others convert to it. The order matters: the 900 MB row comes first and must lose, while
  // custom-a and custom-c tie at 700 MB and the earlier one must win.
  for (const auto& [id, ram] : {std::pair{"custom-b", 900}, {"custom-a", 700}, {"custom-c", 700}}) {
    ModelCatalogEntry row = rows.front();
    row.id = id;
    row.estimated_ram_mb = ram;
    row.installed = true;
    rows.push_back(row);
  }
  // The note speaks of low memory even with 20000 MB available, because this last resort is
  // reached whenever no candidate fits, and ids without limits of their own never do unless
  // active.
  EXPECT_EQ(route_model_for_task(rows, desktop("hi")),
            route("custom-a",
                  "Low available RAM (20000 MB): falling back to smallest installed model "
                  "custom-a."));
}

}  // namespace
}  // namespace tavrix::brain
