// The guard's audit log over texts that come from outside (tool names, targets, model-written
// details). Input: module, action and outcome texts and a details text, separated by NUL bytes,
// then a scope and a risk byte at the front. Whatever is recorded is read back exactly as the
// record call returned it, and the chain over everything recorded so far verifies whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/guard/tavrix_guard.hpp"

namespace {

namespace guard = tavrix::guard;

// The log is started afresh after this many records, so verification stays quick.
constexpr std::uint64_t kRecordsPerStore = 256;

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"audit_log"};
  std::shared_ptr<guard::TavrixGuard> store;
  std::uint64_t recorded = 0;

  void reopen() {
    store.reset();
    scratch.clear();
    auto opened = guard::TavrixGuard::open(scratch.path());
    FUZZ_CHECK(opened.has_value(), opened ? "" : opened.error().message());
    store = std::move(*opened);
    recorded = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (!f.store || f.recorded >= kRecordsPerStore) f.reopen();

  tavrix::fuzz::ByteReader input(data, size);
  const auto scope = guard::kAllScopes[input.byte() % guard::kAllScopes.size()];
  const auto risk = guard::kAllRisks[input.byte() % guard::kAllRisks.size()];
  const std::string_view module = input.until('\0');
  const std::string_view action = input.until('\0');
  const std::string_view outcome = input.until('\0');
  const std::string_view details_text = input.rest();
  const auto parsed = tavrix::base::parse_lenient(details_text);
  const tavrix::base::Json details =
      parsed ? *parsed
             : tavrix::base::Json{{"target", details_text.substr(0, details_text.size() / 2)},
                                  {"reason", details_text.substr(details_text.size() / 2)}};

  auto entry = f.store->record_audit(module, action, scope, risk, outcome, details);
  FUZZ_CHECK(entry.has_value(), entry ? "" : entry.error().message());
  ++f.recorded;
  FUZZ_CHECK(entry->module == module && entry->action == action && entry->outcome == outcome);

  auto newest = f.store->list_audit_logs(1);
  FUZZ_CHECK(newest.has_value() && newest->size() == 1);
  FUZZ_CHECK(newest->front() == *entry, "the stored row differs from the recorded one");

  auto status = f.store->verify_audit_chain();
  FUZZ_CHECK(status.has_value(), status ? "" : status.error().message());
  FUZZ_CHECK(status->valid && status->count == f.recorded,
             "chain of " + std::to_string(f.recorded) + " verified " +
                 std::to_string(status->count) + (status->valid ? " valid" : " broken"));
  return 0;
}
