#pragma once

// Helpers shared by the fuzz targets: property checks that stop the run with a message, a
// scratch folder for readers that work on files, and a cursor over the input bytes.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

// The sanitizer runtimes' allocation hooks (declared here: g++ 12 ships no header for them).
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(  // NOLINT
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));

namespace tavrix::fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition,
                                         std::string_view detail) {
  std::fprintf(stderr, "\nproperty failed at %s:%d: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();  // libFuzzer keeps the input as a crash; the replay test fails
}

// The input as text (the bytes as they are, not necessarily UTF-8).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the input apart front to back; reads past the end give zeros and empty pieces.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  // The text up to the next `separator` (which is dropped), or all that is left.
  std::string_view until(char separator) {
    const std::size_t end = rest_.find(separator);
    const std::string_view piece = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    return piece;
  }
  std::string_view rest() {
    const std::string_view piece = rest_;
    rest_ = {};
    return piece;
  }
  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The largest single block of memory that any thread allocates while a watch is open, as the
// sanitizer runtime reports it (0 in a build without one). One watch at a time.
class AllocationWatch {
 public:
  AllocationWatch() {
    static const bool installed = [] {
      if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
        __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      }
      return true;
    }();
    (void)installed;
    largest().store(0);
    watching().store(true);
  }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  ~AllocationWatch() { watching().store(false); }

  [[nodiscard]] std::size_t largest_block() const { return largest().load(); }

 private:
  static std::atomic<std::size_t>& largest() {
    static std::atomic<std::size_t> value{0};
    return value;
  }
  static std::atomic<bool>& watching() {
    static std::atomic<bool> value{false};
    return value;
  }
  static void on_malloc(const volatile void* /*block*/, std::size_t size) {
    if (!watching().load(std::memory_order_relaxed)) return;
    std::size_t seen = largest().load(std::memory_order_relaxed);
    while (size > seen && !largest().compare_exchange_weak(seen, size)) {
    }
  }
  static void on_free(const volatile void* /*block*/) {}
};

// The whole content of a file (empty when it cannot be read).
inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` as the whole content of a file, replacing what was there.
inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A private folder for one target process, on a memory file system where there is one, removed
// when the process ends normally. Not thread-safe.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view target) {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    path_ = base / ("tavrix-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Empties the folder (keeps the folder itself).
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrix::fuzz

// Stops the run when a property does not hold. The optional second argument is a text (any
// type convertible to std::string_view) printed with the failure.
#define FUZZ_CHECK(condition, ...)                                                \
  do {                                                                            \
    if (!(condition)) {                                                           \
      ::tavrix::fuzz::property_failed(__FILE__, __LINE__, #condition,             \
                                      std::string_view(__VA_OPT__(__VA_ARGS__))); \
    }                                                                             \
  } while (0)
