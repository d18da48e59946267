/*
 * Keeps a short JSON record that ties a server process to the process that started it, and uses it
 * to end a server whose starter has gone. Formatting and parsing are two directions of the same
 * five-field text. A pid can be reused, so each pid is stored with a start time, and a process
 * counts as the recorded one only when both agree. The ending step reads the record, stops early
 * while the starter lives, then pins the pid, compares start time and program, and only then
 * signals. It leaves the record in place only while the starter is alive.
 */
#include "tavrix/brain/server_record.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "runtime/process_files.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/process.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLargestPid = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());

// The most bytes read of /proc/PID/stat (a few hundred in practice).
constexpr std::size_t kMaxStatBytes = 64 * 1024;

}  // namespace

std::string format_server_record(const ServerRecord& record) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["pid"] = record.pid;
  doc["started"] = record.started;
  doc["program"] = record.program;
  doc["starter_pid"] = record.starter_pid;
  doc["starter_started"] = record.starter_started;
  return base::dump_compact(doc);
}

// Five keys in the object and five successful lookups together mean that no unknown key is
// present, so a new field must be added here, to the count and to format_server_record at once.
std::optional<ServerRecord> parse_server_record(std::string_view text) {
  if (text.size() > kMaxServerRecordBytes) return std::nullopt;
  auto doc = base::parse_strict(text, 4);
  if (!doc || !doc->is_object() || doc->size() != 5) return std::nullopt;
  const auto pid = base::get_u64(*doc, "pid");
  const auto started = base::get_u64(*doc, "started");
  auto program = base::get_string(*doc, "program");
  const auto starter_pid = base::get_u64(*doc, "starter_pid");
  const auto starter_started = base::get_u64(*doc, "starter_started");
  if (!pid || !started || !program || !starter_pid || !starter_started) return std::nullopt;
  // Checked before the casts below: with a 32-bit pid_t the largest value is 2147483647, and
  // 2147483648 would no longer fit. Zero is refused because it names no single process.
  if (*pid == 0 || *pid > kLargestPid || *starter_pid == 0 || *starter_pid > kLargestPid) {
    return std::nullopt;
  }
  // The program is later compared with an absolute link target from /proc, so a relative path
  // could never match, and a path cannot hold a NUL.
  if (!program->starts_with('/') || program->find('\0') != std::string::npos) return std::nullopt;
  return ServerRecord{.pid = static_cast<pid_t>(*pid),
                      .started = *started,
                      .program = std::move(*program),
                      .starter_pid = static_cast<pid_t>(*starter_pid),
                      .starter_started = *starter_started};
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // Read by plain system calls: a process that ends during the read fails it with ESRCH, which a
  // stream would throw out of here.
  const auto stat = base::read_text_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
  if (!stat) return std::nullopt;
  return detail::parse_process_start_time(*stat);
}

namespace detail {

std::optional<std::uint64_t> parse_process_start_time(std::string_view stat) {
  // The name in field 2 stands in parentheses and may itself hold spaces and parentheses, so the
  // last one is searched for. In "7 (a) b) S 1" the fields then go on correctly with S.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // The fields after the name: field 3 (the state) first, field 22 (the start time) 20th.
  std::string_view rest = stat.substr(paren + 1);
  std::string_view field;
  // Each pass cuts one field off the front of rest, so after the last pass field holds number 22.
  // A line that ends sooner gives nullopt.
  for (int index = 3; index <= 22; ++index) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(field.size());
    // A zombie or dead process still has a stat file but no longer runs. Without a start time it
    // counts as gone, also when it is the starter.
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number that fits: "12x" stops before the x and is refused, as is a
  // value too large for 64 bits.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_program_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Linux adds " (deleted)" to the exe link once the program file is unlinked, for example by an
// update. For "/opt/srv" the running text must then be exactly 8 + 10 = 18 characters; without the
// length test "/opt/srv-b (deleted)" would match too.
bool runs_recorded_program(std::string_view running, std::string_view recorded) {
  constexpr std::string_view kDeleted = " (deleted)";
  return running == recorded || (running.size() == recorded.size() + kDeleted.size() &&
                                 running.starts_with(recorded) && running.ends_with(kDeleted));
}

}  // namespace detail

LeftoverServer end_leftover_server(const fs::path& record, const fs::path& server_program,
                                   std::chrono::milliseconds wait_limit) {
  auto text = base::read_text_file(record, kMaxServerRecordBytes);
  if (!text) {
    std::error_code ec;
    // The status of the link itself is asked for, so a dangling symbolic link also counts as
    // present and is removed, not its target.
    if (fs::exists(fs::symlink_status(record, ec))) fs::remove(record, ec);
    return LeftoverServer::None;
  }
  const auto forget = [&record] {
    std::error_code ec;
    fs::remove(record, ec);
  };
  const std::optional<ServerRecord> named = parse_server_record(*text);
  if (!named) {
    forget();
    return LeftoverServer::None;
  }
  // An empty optional never equals a value, so a starter that has ended counts as gone. The record
  // stays here, since the living starter still has a use for it.
  if (process_start_time(named->starter_pid) == named->starter_started) {
    return LeftoverServer::StarterAlive;
  }

  // The pid is pinned by a pid file descriptor first, so the checks and the signal concern one
  // and the same process even if the recorded one ends meanwhile and its pid is reused.
  const int pidfd = base::open_pidfd(named->pid);
  if (pidfd < 0) {
    forget();
    return LeftoverServer::Gone;
  }
  LeftoverServer outcome = LeftoverServer::Gone;
  // A different start time means that the pid now belongs to a later process; it is left alone and
  // the outcome stays Gone.
  if (process_start_time(named->pid) == named->started) {
    const std::optional<std::string> running =
        detail::read_program_link("/proc/" + std::to_string(named->pid) + "/exe");
    const bool recorded_program =
        running && detail::runs_recorded_program(*running, named->program);
    // Two matches are needed: the process runs the recorded program, and that program is the
    // server this caller uses. An unreadable exe link fails the first one.
    if (!recorded_program || named->program != base::canonical_program_path(server_program)) {
      outcome = LeftoverServer::NotOurs;
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      outcome = LeftoverServer::Ended;
      // It is not our child: its end shows on the pid file descriptor, and its sockets are
      // closed by then.
      pollfd fd{pidfd, POLLIN, 0};
      // The deadline is fixed once and the rest is worked out anew on each pass, so an interrupted
      // poll does not lengthen the wait: with a limit of 1000 ms and an interruption after 300,
      // the next poll gets about 700.
      const auto deadline = std::chrono::steady_clock::now() + wait_limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) > 0) break;
      }
    }
  }
  ::close(pidfd);
  forget();
  return outcome;
}

}  // namespace tavrix::brain
