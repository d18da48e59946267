// The request line a second start of the window sends to the running program (read by that
// program from any local process of the same user). Input: the line, without its line feed.
// Properties:
// - A line that reads as a request is exactly what present_request writes for the id it carries
//   (so the reader accepts nothing but the writer's lines), and that id is at most
//   kMaxStartupIdBytes of printable ASCII without blanks.
// - Whatever id a second start has, the line it writes reads back as that id, or as no id when
//   it is not valid; the line fits kMaxPresentRequestBytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "present_requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace desktop = tavrix::desktop;
  const std::string line(reinterpret_cast<const char*>(data), size);

  if (const auto id = desktop::read_present_request(line)) {
    FUZZ_CHECK(desktop::present_request(*id) == line + "\n", line);
    FUZZ_CHECK(id->size() <= desktop::kMaxStartupIdBytes, line);
    for (const char c : *id) FUZZ_CHECK(c > ' ' && c < '\x7f', line);
  }

  const std::string written = desktop::present_request(line);
  FUZZ_CHECK(written.size() <= desktop::kMaxPresentRequestBytes && written.ends_with('\n'), line);
  const auto read =
      desktop::read_present_request(std::string_view(written).substr(0, written.size() - 1));
  FUZZ_CHECK(read.has_value(), line);
  FUZZ_CHECK(*read == line || (read->empty() && written == "present\n"), line);
  return 0;
}
