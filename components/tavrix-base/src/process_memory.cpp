/*
 * Samples a process's resident memory by running ps and parsing the number it prints. Every
 * failure, from the run to the parse, gives nullopt without a reason.
 */
#include "tavrix/base/process_memory.hpp"

#include <string>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::base {
namespace {

// ps prints one number; anything longer is not an answer.
constexpr std::size_t kMaxPsOutput = 4096;

}  // namespace

// ps reports KiB; the shift divides by 1024 and rounds down, so 2047 gives 1 and anything under
// 1024 gives 0.
std::optional<std::uint64_t> rss_mb_from_ps_output(std::string_view stdout_text) {
  const auto kib = parse_unsigned(trim(stdout_text));
  if (!kib) return std::nullopt;
  return *kib >> 10;
}

std::optional<std::uint64_t> sample_pid_rss_mb(std::uint32_t pid, ProcessRunner& runner) {
  const ProcessSpec spec{.program = std::string(kProcessStatusProgram),
                         .args = {"-o", "rss=", "-p", std::to_string(pid)},
                         .max_output_bytes = kMaxPsOutput};
  const auto result = runner.run(spec);
  // Truncated output is refused because a number cut short could still parse, as a smaller one.
  if (!result || !result->success() || result->stdout_truncated) return std::nullopt;
  return rss_mb_from_ps_output(result->stdout_text);
}

std::optional<std::uint64_t> sample_pid_rss_mb(std::uint32_t pid) {
  return sample_pid_rss_mb(pid, *system_process_runner());
}

}  // namespace tavrix::base
