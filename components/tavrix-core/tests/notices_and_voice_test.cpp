// The legal notices and the voice settings.
#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "tavrix/core/voice_settings.hpp"

namespace tavrix::core::testing {
namespace {

using NoticesTest = CoreTest;

// The shortened digest, the loop and the last checks belong together: row 1 is made to lack a
// digest, and the notices must still list it with every key present.
TEST_F(NoticesTest, EveryCatalogueModelWithSortedKeysAtEveryLevel) {
  // A catalogue whose second row has no published digest.
  config_.test_seam->catalog = [] {
    auto rows = brain::builtin_model_catalog();
    // Row 1 loses its digest so that the null branch in the loop below runs for at least one
    // model; the check on index 1 after the loop relies on this row.
    rows[1].expected_sha256.reset();
    return rows;
  };
  auto core = build();
  ASSERT_TRUE(core);
  const base::Json notices = core->legal_and_third_party_notices();
  const std::string text = base::dump_compact(notices);
  // A second call is compared as text, not as a JSON value, so a change in key order or number
  // format would also fail.
  EXPECT_EQ(base::dump_compact(core->legal_and_third_party_notices()), text);  // byte-identical

  // Sorted order is byte order: "product" comes before "proprietary_license_note" because they
  // first differ at the fourth letter, d before p.
  EXPECT_EQ(keys_of(notices), (std::vector<std::string>{"models", "product",
                                                        "proprietary_license_note", "publisher"}));
  EXPECT_EQ(notices["product"], "DOVRA TAVRIX");
  EXPECT_EQ(notices["publisher"], "BRIMVALE PRIVATE LIMITED");
  EXPECT_FALSE(notices["proprietary_license_note"].get<std::string>().empty());

  const auto catalog = core->models()->catalog_definitions();
  // Both sizes are asserted ahead of the loop because it reads the two lists by the same index;
  // going on with unequal lengths would read past the shorter one.
  ASSERT_EQ(notices["models"].size(), catalog.size());
  ASSERT_EQ(catalog.size(), 6U);  // speech models included, installed or not
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    SCOPED_TRACE(catalog[i].id);
    const base::Json& model = notices["models"][i];
    EXPECT_EQ(keys_of(model), (std::vector<std::string>{"dovra_tavrix_name", "expected_sha256",
                                                        "id", "provenance", "version"}));
    EXPECT_EQ(model["dovra_tavrix_name"], catalog[i].name);
    EXPECT_EQ(model["id"], catalog[i].id);
    EXPECT_EQ(model["version"], catalog[i].version);
    // A digest that is not there becomes an explicit null. Dropping the key instead would already
    // fail the key list above, which is the same for each model.
    if (catalog[i].expected_sha256) {
      EXPECT_EQ(model["expected_sha256"], *catalog[i].expected_sha256);
    } else {
      EXPECT_TRUE(model["expected_sha256"].is_null());
    }
    const brain::ModelProvenance& p = catalog[i].provenance;
    EXPECT_EQ(model["provenance"], (base::Json{{"architecture", p.architecture},
                                               {"commercial_allowed", p.commercial_allowed},
                                               {"copyright_holder", p.copyright_holder},
                                               {"foundation_name", p.foundation_name},
                                               {"license", p.license},
                                               {"quantization", p.quantization},
                                               {"redistribution_notes", p.redistribution_notes},
                                               {"source_repo", p.source_repo},
                                               {"tokenizer_vocab", p.tokenizer_vocab}}));
    // The nested object is checked by position as well: first, second and last key.
    EXPECT_EQ(keys_of(model["provenance"]).front(), "architecture");
    EXPECT_EQ(keys_of(model["provenance"])[1], "commercial_allowed");
    EXPECT_EQ(keys_of(model["provenance"]).back(), "tokenizer_vocab");
  }
  EXPECT_TRUE(notices["models"][1]["expected_sha256"].is_null());
  // Start and end of the raw text show that the sorting reaches the output itself, and that no
  // white space surrounds it.
  EXPECT_TRUE(text.starts_with(R"({"models":[{"dovra_tavrix_name":)"));
  EXPECT_TRUE(text.ends_with(R"("publisher":"BRIMVALE PRIVATE LIMITED"})"));
}

using VoiceSettingsTest = CoreTest;

TEST_F(VoiceSettingsTest, StoresTwoSettingsAndHandsTheWholeConfigurationOver) {
  auto core = build();
  ASSERT_TRUE(core);
  // The two configurations differ in every field, so the second pass has to overwrite what the
  // first one stored. The rate of 0 must come back as 0, not raised to some minimum.
  for (const voice::VoiceConfig& config :
       {voice::VoiceConfig{.enabled = false, .selected_voice = "Daniel", .rate_wpm = 120},
        voice::VoiceConfig{.enabled = true, .selected_voice = "", .rate_wpm = 0}}) {
    ASSERT_TRUE(core->update_voice_config(config));
    EXPECT_EQ(core->voice()->get_config(), config);
    EXPECT_EQ(core->memory()->get_preference("voice_enabled").value(),
              config.enabled ? "true" : "false");
    EXPECT_EQ(core->memory()->get_preference("preferred_voice").value(), config.selected_voice);
  }
  ASSERT_TRUE(
      core->update_voice_config({.enabled = false, .selected_voice = "Daniel", .rate_wpm = 120}));
  // The next start reads both settings back; the rate starts from the default again.
  auto next = build();
  // The first core is still alive here, so the second one can only find settings that were written
  // at the call, not on shutdown. The rate of 120 was handed to the engine but has no preference,
  // hence 185.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->voice()->get_config(),
            (voice::VoiceConfig{.enabled = false, .selected_voice = "Daniel", .rate_wpm = 185}));
}

// Pins the order inside the update: voice_enabled is written first, preferred_voice second, and
// the engine is changed only after both. The two writes are not one transaction, so a failure at
// the second keeps the first.
TEST_F(VoiceSettingsTest, ASecondWriteThatFailsLeavesTheFirstAndTheEngineAsTheyWere) {
  auto core = build();
  ASSERT_TRUE(core);
  // The triggers come after build(), when preferred_voice already holds its starting value. Both
  // INSERT and UPDATE are covered so that the test does not depend on which one the store uses,
  // and the WHEN clause lets voice_enabled through. The text given to RAISE is what ends the error
  // message below.
  ASSERT_TRUE(memory_db().exec(
      "CREATE TRIGGER refuse_voice_update BEFORE UPDATE ON preferences "
      "WHEN NEW.key = 'preferred_voice' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_voice_insert BEFORE INSERT ON preferences "
      "WHEN NEW.key = 'preferred_voice' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const voice::VoiceConfig before = core->voice()->get_config();
  auto failed =
      core->update_voice_config({.enabled = false, .selected_voice = "Daniel", .rate_wpm = 99});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Memory error: SQLite error: refused");
  EXPECT_EQ(core->memory()->get_preference("voice_enabled").value(), "false");
  EXPECT_EQ(core->memory()->get_preference("preferred_voice").value(), "Samantha");
  EXPECT_EQ(core->voice()->get_config(), before);
}

TEST(VoiceConfigArgument, ReadsAnObjectOrAThreeElementArray) {
  struct Case {
    const char* json;
    // Nothing here means that the reading must fail with exactly the text in `error`.
    std::optional<voice::VoiceConfig> config;
    std::string error;
  };
  const voice::VoiceConfig daniel{.enabled = true, .selected_voice = "Daniel", .rate_wpm = 185};
  // The rate must fit 32 unsigned bits: 4294967295 passes, 4294967296 and -1 are refused as
  // values, 185.5 as a type. Of several missing fields the first in the order enabled,
  // selected_voice, rate_wpm is named. Array elements are read in that order too, before the
  // length is judged: [1] fails on its element, [true,"Daniel"] only on its length of 2.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"selected_voice":"Daniel","rate_wpm":185})", daniel, ""},
      {R"({"rate_wpm":185,"extra":[1],"selected_voice":"Daniel","enabled":true})", daniel, ""},
      {R"([true,"Daniel",185])", daniel, ""},
      {R"({"enabled":false,"selected_voice":"","rate_wpm":4294967295})",
       voice::VoiceConfig{.enabled = false, .selected_voice = "", .rate_wpm = 4294967295U}, ""},
      {R"({})", std::nullopt, "missing field `enabled`"},
      {R"({"enabled":true,"rate_wpm":1})", std::nullopt, "missing field `selected_voice`"},
      {R"({"enabled":true,"selected_voice":"x"})", std::nullopt, "missing field `rate_wpm`"},
      {R"({"enabled":true,"selected_voice":"x","rate_wpm":185.5})", std::nullopt,
       "invalid type: floating point `185.5`, expected u32"},
      {R"({"enabled":true,"selected_voice":"x","rate_wpm":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"enabled":true,"selected_voice":"x","rate_wpm":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled":"yes","selected_voice":"x","rate_wpm":1})", std::nullopt,
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"enabled":true,"selected_voice":7,"rate_wpm":1})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {R"([true,"Daniel"])", std::nullopt,
       "invalid length 2, expected struct VoiceConfig with 3 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct VoiceConfig with 3 elements"},
      {R"([true,"Daniel",185,1])", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {R"([1])", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"("Daniel")", std::nullopt,
       R"(invalid type: string "Daniel", expected struct VoiceConfig)"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct VoiceConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_voice_config(base::Json::parse(c.json));
    // The ASSERT lines leave the test at once, so neither the value nor the error is read from a
    // result that does not hold it.
    if (c.config) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.config);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrix::core::testing
