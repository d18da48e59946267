#pragma once

// The record of the inference server a process started, kept on disk while the server runs, so
// that the next start of the application can end a server an abruptly ended run left behind
// (the kernel's parent-death signal normally ends it with its starter; this covers what it
// cannot, such as a server started before that signal was set up) before anything uses the port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::brain {

// The record's name in the models folder.
inline constexpr std::string_view kServerRecordFileName = "runtime-server.json";
// The most bytes a record may hold.
inline constexpr std::size_t kMaxServerRecordBytes = 4096;

// One started server: its process and program, and the process that started it. Processes are
// named by pid and start time (clock ticks after boot, /proc/PID/stat), so a reused pid never
// passes for the recorded process.
struct ServerRecord {
  pid_t pid = 0;
  std::uint64_t started = 0;
  std::string program;  // the program's canonical path, as /proc/PID/exe shows it
  pid_t starter_pid = 0;
  std::uint64_t starter_started = 0;

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

// {"pid":N,"started":N,"program":"...","starter_pid":N,"starter_started":N}, compact.
std::string format_server_record(const ServerRecord& record);
// The strict reading of that form: exactly those five members, pids from 1 to the largest
// pid_t, an absolute program path; nothing otherwise.
std::optional<ServerRecord> parse_server_record(std::string_view text);

// The start time of a process (field 22 of /proc/PID/stat), while it exists and is not a zombie.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// What end_leftover_server did.
enum class LeftoverServer {
  None,          // no record, or an unreadable one (removed)
  Gone,          // the recorded server no longer runs (record removed)
  NotOurs,       // the pid runs another program, or the record names another server program
                 // (record removed; the process is left alone)
  StarterAlive,  // the process that started it still runs: it is that process's (kept)
  Ended,         // it was a leftover of this program and was killed (record removed)
};

// At start-up, before anything uses the inference port: reads `record` and kills (SIGKILL) the
// server it names when that is provably a leftover of this program: the recorded pid runs, with
// the recorded start time, the recorded program (its /proc/PID/exe, also when that file has since
// been replaced), which is `server_program` (canonical), and the process that started it has
// ended. Waits (at most `wait_limit`) until the killed server has ended, so its port is free.
// Removes the record unless its starter still runs. Never fails; blocks.
LeftoverServer end_leftover_server(const std::filesystem::path& record,
                                   const std::filesystem::path& server_program,
                                   std::chrono::milliseconds wait_limit = std::chrono::seconds(10));

}  // namespace tavrix::brain
