// Recall over a real memory store: the request text becomes full-text query terms and a MATCH
// expression. For any request the query runs (no text can break its syntax), gives exactly as
// many memories as asked for while the store holds that many (matches first, then the most
// important others), never one twice and only stored ones.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace {

namespace memory = tavrix::memory;

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"memory_recall"};
  std::optional<memory::TavrixMemory> store;
  std::set<std::string> ids;

  Fixture() {
    auto opened =
        memory::TavrixMemory::open(scratch.path() / "memory.sqlite", scratch.path() / "memory.key");
    FUZZ_CHECK(opened.has_value(), opened ? "" : opened.error().message());
    store.emplace(std::move(*opened));
    const std::pair<const char*, const char*> memories[] = {
        {"tea preference", "I like green tea in the morning"},
        {"work", "The quarterly report is due on Friday"},
        {"family", "Lía's birthday is on 3 May"},
        {"travel", "Flight to Zürich, window seat"},
        {"\"quoted\" OR NEAR(tags)", "content with * and ^ and : col"},
        {"日本語 タグ", "東京の天気"},
    };
    float importance = 0.3F;
    for (const auto& [tags, content] : memories) {
      auto item = store->store_memory("note", tags, importance, content);
      FUZZ_CHECK(item.has_value(), item ? "" : item.error().message());
      ids.insert(item->id);
      importance += 0.1F;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string_view query = tavrix::fuzz::as_text(data, size);
  const std::size_t limit = 1 + size % 8;

  auto found = f.store->retrieve_context(query, limit);
  FUZZ_CHECK(found.has_value(), found ? "" : found.error().message());
  FUZZ_CHECK(found->size() == std::min(limit, f.ids.size()));
  std::set<std::string> seen;
  for (const auto& item : *found) {
    FUZZ_CHECK(f.ids.contains(item.id), item.id);
    FUZZ_CHECK(seen.insert(item.id).second, "a memory came twice");
  }
  return 0;
}
