#include "tavrix/ears/audio_input.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::ears {
namespace {

// Captures longer than this many seconds are all given the same (unreachable) limit, so the
// arithmetic below cannot overflow.
constexpr std::uint64_t kLongestCaptureSeconds = std::uint64_t{1} << 32;

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Temporary WAV paths in use in this process.
struct HeldPaths {
  std::mutex mutex;  // guards `paths`
  std::condition_variable released;
  std::set<std::filesystem::path> paths;
};

HeldPaths& held_paths() {
  static HeldPaths held;
  return held;
}

}  // namespace

EarsResult<void> capture_mic_to_wav(const std::optional<std::filesystem::path>& helper,
                                    std::uint64_t seconds, const std::filesystem::path& out,
                                    const EarsOptions& options) {
  if (!helper || !path_exists(*helper)) {
    return std::unexpected(
        EarsError::microphone_capture_unavailable(std::string(kHelperMissingText)));
  }
  const auto limit =
      std::chrono::milliseconds(std::chrono::seconds(std::min(seconds, kLongestCaptureSeconds))) +
      options.helper_extra_time;
  const base::ProcessSpec spec{
      .program = helper->string(),
      .args = {"record", "--seconds", std::to_string(seconds), "--out", base::path_argument(out)},
      .timeout = limit,
      .on_parent_exit = base::OnParentExit::Kill,  // no recording goes on after the application
  };
  auto run = options.runner->run(spec);
  if (!run) return std::unexpected(EarsError::io(base::start_error_text(run.error())));
  if (run->timed_out) {
    return std::unexpected(EarsError::microphone_capture_unavailable(
        fmt::format("tavrix-mac-helper did not finish within {} s", format_seconds(limit))));
  }
  if (run->success() && path_exists(out)) return {};
  return std::unexpected(EarsError::microphone_capture_unavailable(std::move(run->stderr_text)));
}

EarsResult<void> write_wav_from_base64(std::string_view text, const std::filesystem::path& out,
                                       std::size_t max_base64_bytes) {
  // memrchr: the text may be tens of megabytes.
  const auto* comma = static_cast<const char*>(::memrchr(text.data(), ',', text.size()));
  const std::string_view payload = base::trim(
      comma == nullptr ? text : text.substr(static_cast<std::size_t>(comma - text.data()) + 1));
  if (payload.size() > max_base64_bytes) {
    return std::unexpected(EarsError::speech_recognition_failed(fmt::format(
        "Audio upload too large: {} bytes (limit {})", payload.size(), max_base64_bytes)));
  }
  auto audio = base::base64_decode(payload);
  if (!audio) {
    return std::unexpected(
        EarsError::speech_recognition_failed("Invalid base64 audio: " + audio.error().message()));
  }

  // A leftover of an earlier request (or anything planted there) goes first; a link is removed
  // itself, never followed.
  if (::unlink(out.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(EarsError::io(base::os_error_text(errno)));
  }
  auto fd = base::create_exclusive(out, 0600);
  if (!fd) return std::unexpected(EarsError::io(fd.error().message()));
  base::ScopeGuard remove_partial([&] { (void)::unlink(out.c_str()); });
  if (auto written = base::write_all(fd->get(), *audio); !written) {
    return std::unexpected(EarsError::io(written.error().message()));
  }
  remove_partial.dismiss();
  return {};
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

namespace {

// The pid in "tavrix_mic_{pid}.wav" or "tavrix_audio_{pid}.wav", written as this program writes
// it (decimal, no sign, no leading zero).
std::optional<pid_t> temp_wav_owner(std::string_view name) {
  for (const std::string_view prefix : {"tavrix_mic_", "tavrix_audio_"}) {
    if (!name.starts_with(prefix) || !name.ends_with(".wav")) continue;
    return base::parse_process_id(name.substr(prefix.size(), name.size() - prefix.size() - 4));
  }
  return std::nullopt;
}

// The pid names a process that exists (a zombie too), also one this user may not signal.
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::vector<std::filesystem::path> remove_orphaned_temp_wavs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::optional<pid_t> owner = temp_wav_owner(path.filename().native());
    if (!owner || process_exists(*owner)) continue;
    std::error_code type_ec;
    const auto status = std::filesystem::symlink_status(path, type_ec);
    if (type_ec ||
        !(std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::filesystem::path temp_wav_path(TempWavKind kind, const std::filesystem::path& dir) {
  const char* prefix = kind == TempWavKind::Microphone ? "tavrix_mic_" : "tavrix_audio_";
  return dir / fmt::format("{}{}.wav", prefix, ::getpid());
}

TempWavFile TempWavFile::acquire(TempWavKind kind, const std::filesystem::path& dir) {
  std::filesystem::path path = temp_wav_path(kind, dir);
  HeldPaths& held = held_paths();
  std::unique_lock lock(held.mutex);
  held.released.wait(lock, [&] { return !held.paths.contains(path); });
  held.paths.insert(path);
  return TempWavFile(std::move(path));
}

TempWavFile::TempWavFile(TempWavFile&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)), keep_(other.keep_) {}

TempWavFile& TempWavFile::operator=(TempWavFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
    keep_ = other.keep_;
  }
  return *this;
}

TempWavFile::~TempWavFile() {
  release();
}

void TempWavFile::release() {
  if (!held_) return;
  held_ = false;
  if (!keep_) (void)::unlink(path_.c_str());
  HeldPaths& held = held_paths();
  {
    std::lock_guard lock(held.mutex);
    held.paths.erase(path_);
  }
  held.released.notify_all();
}

}  // namespace tavrix::ears
