// The readers of the user's words in model routing: the request classifier, the loose
// performance-preference parse and the router over them. Input: a byte of installed models (one
// bit per catalogue row), a byte choosing the active model, two bytes each of total and available
// memory (in 16 MB steps), a byte of flags (battery, throttling, platform), the preference text
// up to a line feed, then the request text.
//
// Properties: the classifier and the parse ignore white space around the text and the case of
// ASCII letters; a stored preference text reads back as itself; the route names a model exactly
// when a language model is installed, and always an installed one; a reused model is the active
// one; a selected or fallback model fits; the smallest-model fallback only comes when none of
// the four known models fits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/brain/model_router.hpp"

namespace {

namespace brain = tavrix::brain;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string padded(std::string_view text) {
  return " \t" + ascii_upper(text) + "\xE2\x80\x83\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  std::vector<brain::ModelCatalogEntry> rows = brain::builtin_model_catalog();
  const std::uint8_t installed = input.byte();
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].installed = ((installed >> i) & 1U) != 0;
  if ((installed & 0x80U) != 0) {
    brain::ModelCatalogEntry custom = rows.front();
    custom.id = "custom-llm";
    custom.installed = true;
    rows.push_back(custom);
  }

  brain::RoutingContext context;
  const std::uint8_t active = input.byte() % (rows.size() + 1);
  if (active < rows.size()) context.active_model_id = rows[active].id;
  context.total_ram_mb = static_cast<std::uint64_t>((input.byte() << 8) | input.byte()) * 16;
  context.available_ram_mb = static_cast<std::uint64_t>((input.byte() << 8) | input.byte()) * 16;
  const std::uint8_t flags = input.byte();
  context.on_battery = (flags & 1U) != 0;
  context.thermal_throttled = (flags & 2U) != 0;
  context.platform = (flags & 4U) != 0 ? "ios" : (flags & 8U) != 0 ? "android" : "linux";

  const std::string_view preference_text = input.until('\n');
  context.preference = brain::performance_preference_from_str_loose(preference_text);
  FUZZ_CHECK(
      brain::performance_preference_from_str_loose(padded(preference_text)) == context.preference,
      preference_text);
  FUZZ_CHECK(brain::performance_preference_from_str_loose(
                 brain::performance_preference_text(context.preference)) == context.preference);

  context.text = std::string(input.rest());
  const brain::TaskComplexity complexity = brain::classify_task_complexity(context.text);
  FUZZ_CHECK(brain::classify_task_complexity(padded(context.text)) == complexity, context.text);

  const brain::ModelRoute route = brain::route_model_for_task(rows, context);
  FUZZ_CHECK(route == brain::route_model_for_task(rows, context));
  FUZZ_CHECK(!route.note.empty() && route.note.back() == '.', route.note);
  bool any_llm = false;
  bool chosen_installed = false;
  for (const auto& row : rows) {
    if (!row.installed || row.kind != brain::ModelKind::Llm) continue;
    any_llm = true;
    chosen_installed = chosen_installed || route.model_id == row.id;
  }
  FUZZ_CHECK(route.model_id.has_value() == any_llm, route.note);
  if (!route.model_id) return 0;
  FUZZ_CHECK(chosen_installed, *route.model_id);

  if (route.note.starts_with("Reusing")) FUZZ_CHECK(route.model_id == context.active_model_id);
  if (route.note.starts_with("Selected") || route.note.starts_with("Memory/thermal")) {
    FUZZ_CHECK(brain::candidate_fits(*route.model_id, rows, context), route.note);
  }
  if (route.note.starts_with("Low available RAM")) {
    for (const std::string_view id : {brain::kNanoModelId, brain::kCoreModelId,
                                      brain::kSmartModelId, brain::kAdvancedModelId}) {
      FUZZ_CHECK(!brain::candidate_fits(id, rows, context), route.note);
    }
  }
  return 0;
}
