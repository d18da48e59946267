#include "recorder.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "wav_header.hpp"

namespace tavrix::mac_helper {
namespace {

namespace fs = std::filesystem;

// Frames read per call: a tenth of a second.
constexpr std::size_t kChunkFrames = kSampleRate / 10;

RecordResult failure(int status, std::string text) {
  return {.exit_status = status, .stdout_line = {}, .stderr_line = std::move(text)};
}

RecordResult recorder_error(int code) {
  return failure(4, std::string(kRecorderErrorPrefix) + std::generic_category().message(code));
}

int error_code(const base::Error& error) {
  return error.sys_errno() != 0 ? error.sys_errno() : EIO;
}

// A new, private temporary file beside the target, with a name no one can predict.
struct TempFile {
  fs::path path;
  base::UniqueFd fd;
};

base::Result<TempFile> create_temp_beside(const fs::path& target) {
  const std::string leaf = target.filename().string();
  if (target.empty()) return std::unexpected(base::Error::from_errno(ENOENT));
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(base::Error::from_errno(EISDIR));
  }
  const fs::path parent = target.parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  for (int attempt = 0;; ++attempt) {
    std::array<std::uint8_t, 8> suffix{};
    TAVRIX_TRY(base::random_bytes(suffix));
    fs::path path = dir / ("." + leaf + ".tmp-" + base::hex_encode(suffix));
    auto created = base::create_exclusive(path, 0600);
    if (created) return TempFile{std::move(path), std::move(*created)};
    if (created.error().kind() != base::ErrorKind::AlreadyExists || attempt == 8) {
      return std::unexpected(std::move(created).error());
    }
  }
}

}  // namespace

RecordResult record(const HelperInvocation& invocation, CaptureDevice& device) {
  if (const int rc = device.open(); rc < 0) {
    if (rc == -EACCES || rc == -EPERM) return failure(2, std::string(kAccessDenied));
    return failure(3, std::string(kInitFailed));
  }
  if (const int rc = device.set_format(); rc < 0) {
    return failure(4, std::string(kRecorderErrorPrefix) + device.describe(rc));
  }

  const fs::path target(invocation.out_path);
  auto temp = create_temp_beside(target);
  if (!temp) return recorder_error(error_code(temp.error()));
  base::ScopeGuard remove_temp([&] { ::unlink(temp->path.c_str()); });

  const std::uint32_t frames = frames_for(invocation.seconds);
  if (auto written = base::write_all(temp->fd.get(), wav_header(frames)); !written) {
    return recorder_error(error_code(written.error()));
  }
  std::vector<std::uint8_t> buffer(kChunkFrames * 2);
  for (std::uint32_t left = frames; left > 0;) {
    const std::size_t want = std::min<std::size_t>(left, kChunkFrames);
    const long got = device.read(std::span(buffer).first(want * 2));
    if (got <= 0 || static_cast<std::size_t>(got) > want)
      return failure(3, std::string(kInitFailed));
    const auto bytes = std::span(buffer).first(static_cast<std::size_t>(got) * 2);
    if (auto written = base::write_all(temp->fd.get(), bytes); !written) {
      return recorder_error(error_code(written.error()));
    }
    left -= static_cast<std::uint32_t>(got);
  }
  if (auto synced = base::fsync_fd(temp->fd.get()); !synced) {
    return recorder_error(error_code(synced.error()));
  }
  temp->fd.reset();
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return recorder_error(errno);
  remove_temp.dismiss();
  (void)base::fsync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return {.exit_status = 0, .stdout_line = "recorded:" + invocation.out_path, .stderr_line = {}};
}

}  // namespace tavrix::mac_helper
