#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavrix/base/process.hpp"

namespace tavrix::base {

// The program asked for another process's resident memory.
inline constexpr std::string_view kProcessStatusProgram = "/bin/ps";

// The resident set size of process `pid` in MiB (remainder dropped), as "/bin/ps -o rss= -p
// <pid>" reports it in KiB. Nothing when ps cannot be started, exits with a status other than 0
// (as for a process that does not exist) or prints anything but one number. Runs ps directly
// (no shell) through `runner` and blocks until it ends, with no time-out; any thread.
std::optional<std::uint64_t> sample_pid_rss_mb(std::uint32_t pid, ProcessRunner& runner);
// The same through the real process runner.
std::optional<std::uint64_t> sample_pid_rss_mb(std::uint32_t pid);

// Reads ps's standard output: Unicode white space at both ends is dropped, and what is left must
// be decimal digits, after at most one leading "+", that fit 64 bits. Gives the KiB figure in
// MiB (shifted right by 10); nothing for anything else (empty, a lone sign, a "-", an inner
// blank or line break, any other character, an overflow).
std::optional<std::uint64_t> rss_mb_from_ps_output(std::string_view stdout_text);

}  // namespace tavrix::base
