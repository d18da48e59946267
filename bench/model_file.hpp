#pragma once

// A stand-in model file for the benchmarks: incompressible bytes, cheap to make.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavrix::bench {

// Writes `bytes` of xorshift64 output to `path`; false when writing fails.
inline bool write_model_file(const std::filesystem::path& path, std::uint64_t bytes) {
  constexpr std::size_t kBlockBytes = std::size_t{8} * 1024 * 1024;
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kBlockBytes / sizeof(std::uint64_t));
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t written = 0; written < bytes; written += kBlockBytes) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::uint64_t part = std::min<std::uint64_t>(kBlockBytes, bytes - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(part));
  }
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tavrix::bench
