// The program a process runs, read from its /proc/PID/exe link, beside the program the server
// record names. Input: the recorded path, a NUL, a link target (any bytes but NUL; what whoever
// made the file chose). The link is made in a scratch folder.
// Properties: a link reads back byte for byte; the recorded program is recognised under its own
// path and under that path with the kernel's " (deleted)" after it, and under nothing else (no
// other program passes for it).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/process_files.hpp"

namespace detail = tavrix::brain::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrix::fuzz::ScratchDir scratch("program_link");
  tavrix::fuzz::ByteReader input(data, size);
  const std::string recorded(input.until('\0'));
  const std::string target(input.until('\0'));
  const std::string deleted = recorded + " (deleted)";

  const std::filesystem::path link = scratch.path() / "exe";
  std::error_code ec;
  std::filesystem::remove(link, ec);
  if (!target.empty() && ::symlink(target.c_str(), link.c_str()) == 0) {
    const auto read = detail::read_program_link(link);
    FUZZ_CHECK(read == target, target);
  }
  FUZZ_CHECK(!detail::read_program_link(scratch.path() / "none").has_value());

  FUZZ_CHECK(detail::runs_recorded_program(recorded, recorded), recorded);
  FUZZ_CHECK(detail::runs_recorded_program(deleted, recorded), recorded);
  FUZZ_CHECK(
      detail::runs_recorded_program(target, recorded) == (target == recorded || target == deleted),
      target);
  return 0;
}
