// Starting, stopping and reporting the local inference server.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "runtime/port_owners.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/brain/server_record.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoadTimedOut = LlamaCppEngine::kLoadTimedOutText;
constexpr std::string_view kShuttingDown = LlamaCppEngine::kShuttingDownText;

// Whether anything can be found at the path (its metadata can be read).
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

BrainResult<void> LlamaCppEngine::start_runtime_server(std::string_view model_id,
                                                       const fs::path& model_path,
                                                       std::uint64_t threads,
                                                       std::optional<DecryptedRuntimeLease> lease,
                                                       const StartWanted& still_wanted) {
  // Until the new server is recorded the copy belongs to this call: every early return drops
  // `lease`, which wipes it.
  const std::lock_guard control(control_mutex_);
  if (closing()) return std::unexpected(BrainError::inference_failed(std::string(kShuttingDown)));
  if (!present(server_path_)) {
    return std::unexpected(BrainError::runtime_missing(server_path_.string()));
  }
  if (!present(model_path)) {
    return std::unexpected(BrainError::model_not_installed(model_path.string()));
  }
  // Only the server this engine started counts, never another program answering on the port.
  if (active_model_id() == model_id && health()) return {};
  // Without the lookup no answer could be told for the server's: fail before anything changes.
  if (auto lookup = check_socket_lookup(); !lookup)
    return std::unexpected(std::move(lookup).error());
  if (still_wanted && !still_wanted()) {
    return std::unexpected(BrainError::inference_failed(std::string(kGaveWayText)));
  }

  stop_locked();

  base::ProcessSpec spec;
  spec.program = server_path_.string();
  spec.args = {"--model",        base::path_argument(model_path),
               "--host",         "127.0.0.1",
               "--port",         std::to_string(port_),
               "--ctx-size",     std::to_string(inference_config_.context_size),
               "--threads",      std::to_string(threads),
               "--n-gpu-layers", inference_config_.gpu_layers};
  // It starts in its own folder (the runner's default) and loads code from there alone.
  base::load_code_only_from_own_folder(spec);
  // However this process ends (also killed), its server ends with it.
  spec.on_parent_exit = base::OnParentExit::Kill;
  auto child = base::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(BrainError::io(base::start_error_text(child.error())));
  record_server(child->pid());

  {
    const std::lock_guard child_lock(child_mutex_);
    child_ = std::move(*child);
  }
  {
    const std::lock_guard model_lock(model_mutex_);
    active_model_id_ = std::string(model_id);
  }
  {
    const std::lock_guard lease_lock(lease_mutex_);
    if (lease_) lease_->cleanup();
    lease_ = std::move(lease);
  }
  {
    const std::lock_guard started_lock(started_mutex_);
    last_started_at_ = base::utc_now();
  }

  const std::uint32_t max_probes = std::max<std::uint32_t>(probes_.max_probes, 1);
  for (std::uint32_t probe = 1;; ++probe) {
    if (auto obstacle = start_obstacle()) {
      stop_locked();
      return std::unexpected(
          BrainError::inference_failed(std::string(kLoadTimedOut) + ": " + *obstacle));
    }
    // An answer counts once nobody but our server listens on the port (the check after the
    // probe: the listener that answered is there by then). The probe itself counts only our
    // server's answer.
    if (health()) {
      auto obstacle = start_obstacle();
      if (!obstacle) return {};
      stop_locked();
      return std::unexpected(
          BrainError::inference_failed(std::string(kLoadTimedOut) + ": " + *obstacle));
    }
    if (still_wanted && !still_wanted()) {
      stop_locked();
      return std::unexpected(BrainError::inference_failed(std::string(kGaveWayText)));
    }
    if (!pause_between_probes()) {
      stop_locked();
      return std::unexpected(BrainError::inference_failed(std::string(kShuttingDown)));
    }
    if (probe >= max_probes) break;
  }
  stop_locked();
  return std::unexpected(BrainError::inference_failed(std::string(kLoadTimedOut)));
}

BrainResult<void> LlamaCppEngine::check_socket_lookup() {
  std::optional<std::string> reason = detail::socket_lookup_unavailable();
  std::optional<std::string> text;
  if (reason) text = fmt::format("{} ({})", kSocketLookupUnavailableText, *reason);
  {
    const std::lock_guard lock(lookup_mutex_);
    lookup_unavailable_ = text;
  }
  if (!text) return {};
  return std::unexpected(BrainError::inference_failed(std::move(*text)));
}

bool LlamaCppEngine::own_server_alive() {
  const std::lock_guard child_lock(child_mutex_);
  return child_ && child_->running();
}

std::optional<std::string> LlamaCppEngine::start_obstacle() {
  // How long a server whose listener nobody else seems to hold is given to end: while a process
  // exits, its open files are gone from /proc/PID/fd before its sockets are closed, so for that
  // moment its own listener looks like another program's.
  constexpr std::chrono::milliseconds kExitGrace{500};
  const std::lock_guard child_lock(child_mutex_);
  if (!child_) return std::string("the server was stopped");
  const pid_t pid = child_->pid();
  std::optional<base::ProcessResult> ended;
  if (!child_->running()) ended = child_->wait(std::chrono::milliseconds(0));
  const auto others = [&] {
    std::set<std::uint64_t> foreign = detail::listening_socket_inodes(port_);
    // A reaped server holds no socket any more; a live one's own listener is not foreign.
    if (!ended) {
      for (const std::uint64_t mine : detail::socket_inodes_of(pid)) foreign.erase(mine);
    }
    return foreign;
  };
  std::set<std::uint64_t> foreign = others();
  if (!foreign.empty() && !ended) {
    // Either another program listens, or our server is in the middle of ending: once it has
    // ended (and is reaped) its sockets are closed, and what still listens is another program's.
    ended = child_->wait(kExitGrace);
    foreign = others();
  }
  if (!foreign.empty()) {
    return fmt::format("port {} on 127.0.0.1 is in use by another program", port_);
  }
  if (!ended) return std::nullopt;
  if (ended->term_signal)
    return fmt::format("the server was ended by signal {}", *ended->term_signal);
  return fmt::format("the server exited with status {}", ended->exit_code.value_or(-1));
}

void LlamaCppEngine::record_server(pid_t pid) const {
  if (server_record_.empty()) return;
  const ServerRecord record{.pid = pid,
                            .started = process_start_time(pid).value_or(0),
                            .program = base::canonical_program_path(server_path_),
                            .starter_pid = ::getpid(),
                            .starter_started = process_start_time(::getpid()).value_or(0)};
  const std::string text = format_server_record(record);
  // Failing to record only loses the clean-up after an abrupt end; the start goes on.
  (void)base::write_file_atomic(server_record_, base::as_bytes(text));
}

void LlamaCppEngine::forget_server() const {
  if (server_record_.empty()) return;
  std::error_code ec;
  fs::remove(server_record_, ec);
}

void LlamaCppEngine::stop_runtime_server() {
  const std::lock_guard control(control_mutex_);
  stop_locked();
}

void LlamaCppEngine::stop_locked() {
  const std::lock_guard child_lock(child_mutex_);
  if (child_) {
    child_->kill();  // SIGKILL unless it has ended already, then reaped
    child_.reset();
    forget_server();
  }
  {
    const std::lock_guard model_lock(model_mutex_);
    active_model_id_.reset();
  }
  {
    const std::lock_guard started_lock(started_mutex_);
    last_started_at_.reset();
  }
  const std::lock_guard lease_lock(lease_mutex_);
  if (lease_) {
    lease_->cleanup();
    lease_.reset();
  }
}

void LlamaCppEngine::shutdown() {
  {
    const std::lock_guard lock(closing_mutex_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  const std::lock_guard control(control_mutex_);
  stop_locked();
}

bool LlamaCppEngine::pause_between_probes() {
  std::unique_lock lock(closing_mutex_);
  return !closing_cv_.wait_for(lock, probes_.pause, [this] { return closing_; });
}

bool LlamaCppEngine::closing() const {
  const std::lock_guard lock(closing_mutex_);
  return closing_;
}

RuntimeStatus LlamaCppEngine::runtime_status() {
  RuntimeStatus status;
  status.running = health();
  status.active_model_id = active_model_id();
  if (status.active_model_id)
    status.active_model_name = friendly_model_name(*status.active_model_id);
  {
    const std::lock_guard started_lock(started_mutex_);
    status.last_started_at = last_started_at_;
  }
  status.binary_found = present(server_path_) || present(cli_path_);
  {
    const std::lock_guard lease_lock(lease_mutex_);
    status.encrypted_runtime_active = lease_.has_value();
  }
  status.active_inference_config = inference_config_;
  if (status.running) status.endpoint = fmt::format("http://127.0.0.1:{}", port_);
  if (present(server_path_)) status.binary_path = server_path_.string();
  status.key_backend = key_backend_;
  {
    const std::lock_guard lock(lookup_mutex_);
    status.unavailable_reason = lookup_unavailable_;
  }
  return status;
}

}  // namespace tavrix::brain
