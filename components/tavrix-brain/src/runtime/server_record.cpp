#include "tavrix/brain/server_record.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLargestPid = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());

// The fields of /proc/PID/stat after the command name: field 3 (the state) first.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  const std::size_t paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos) return fields;
  std::string field;
  for (std::size_t i = paren + 1; i < stat.size(); ++i) {
    const char c = stat[i];
    if (c == ' ' || c == '\n') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// What /proc/PID/exe names, or nothing.
std::optional<std::string> program_of(pid_t pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The program's path as the kernel names it (links resolved); the path itself when it cannot be
// resolved.
std::string canonical_program(const fs::path& program) {
  std::error_code ec;
  fs::path resolved = fs::canonical(program, ec);
  return ec ? program.string() : resolved.string();
}

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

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
  if (*pid == 0 || *pid > kLargestPid || *starter_pid == 0 || *starter_pid > kLargestPid) {
    return std::nullopt;
  }
  if (!program->starts_with('/') || program->find('\0') != std::string::npos) return std::nullopt;
  return ServerRecord{.pid = static_cast<pid_t>(*pid),
                      .started = *started,
                      .program = std::move(*program),
                      .starter_pid = static_cast<pid_t>(*starter_pid),
                      .starter_started = *starter_started};
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  // Field 3 is the state, field 22 the start time.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : fields[19]) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

LeftoverServer end_leftover_server(const fs::path& record, const fs::path& server_program,
                                   std::chrono::milliseconds wait_limit) {
  auto text = base::read_text_file(record, kMaxServerRecordBytes);
  if (!text) {
    std::error_code ec;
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
  if (process_start_time(named->starter_pid) == named->starter_started) {
    return LeftoverServer::StarterAlive;
  }

  // The pid is pinned by a pid file descriptor first, so the checks and the signal concern one
  // and the same process even if the recorded one ends meanwhile and its pid is reused.
  const int pidfd = open_pidfd(named->pid);
  if (pidfd < 0) {
    forget();
    return LeftoverServer::Gone;
  }
  LeftoverServer outcome = LeftoverServer::Gone;
  if (process_start_time(named->pid) == named->started) {
    const std::optional<std::string> running = program_of(named->pid);
    const bool recorded_program =
        running && (*running == named->program || *running == named->program + " (deleted)");
    if (!recorded_program || named->program != canonical_program(server_program)) {
      outcome = LeftoverServer::NotOurs;
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      outcome = LeftoverServer::Ended;
      // It is not our child: its end shows on the pid file descriptor, and its sockets are
      // closed by then.
      pollfd fd{pidfd, POLLIN, 0};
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
