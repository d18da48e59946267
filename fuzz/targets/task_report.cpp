// The task report reader (checkpoint bodies). Whatever it accepts, written out and read again, is
// an equal report, and its written form is stable from then on; a refusal is an InvalidInput
// error with a message.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/agent/task_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = tavrix::agent;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  auto report = agent::read_task_report(text);
  if (!report) {
    FUZZ_CHECK(report.error().kind() == tavrix::base::ErrorKind::InvalidInput);
    FUZZ_CHECK(!report.error().message().empty());
    return 0;
  }
  const std::string written = agent::serialize_task_report(*report);
  auto again = agent::read_task_report(written);
  FUZZ_CHECK(again.has_value(), again ? written : again.error().message() + " in " + written);
  FUZZ_CHECK(*again == *report, written);
  FUZZ_CHECK(agent::serialize_task_report(*again) == written, written);
  return 0;
}
