#pragma once

// The small model packages that the package reader's fuzz target starts from: made by the
// project's own writer under a fixed key, with fixed randomness and a fixed clock, so the same
// bytes come out every time (the seed writer stores them as the target's seeds).

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::fuzz {

inline const std::array<std::uint8_t, 32>& package_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
  }();
  return key;
}

// The plaintexts sealed into the genuine packages.
inline const std::vector<std::string>& genuine_plaintexts() {
  static const std::vector<std::string> texts = {
      "",
      "w",
      "GGUF tiny model weights\n",
      std::string(300, '\x5a') + "tail",
  };
  return texts;
}

inline brain::PackageWriterEnv fixed_writer_env() {
  brain::PackageWriterEnv env;
  env.fill_random = [](std::span<std::uint8_t> out) -> base::Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x11 * i);
    return {};
  };
  env.now = [] { return base::Timestamp(std::chrono::seconds(1'714'557'600)); };
  return env;
}

// Seals plaintext number `index` in `dir` and returns the package's bytes (nullopt on failure).
inline std::optional<std::string> make_genuine_package(const std::filesystem::path& dir,
                                                       std::size_t index) {
  const std::filesystem::path plain = dir / ("plain-" + std::to_string(index) + ".bin");
  const std::filesystem::path package = dir / ("genuine-" + std::to_string(index) + ".tvm");
  {
    std::ofstream out(plain, std::ios::binary | std::ios::trunc);
    out << genuine_plaintexts().at(index);
  }
  auto sealed = brain::encrypt_model_file(plain, package, "tiny-model-" + std::to_string(index),
                                          "1.0.0", package_key(), fixed_writer_env());
  std::error_code ec;
  std::filesystem::remove(plain, ec);
  if (!sealed) return std::nullopt;
  std::string bytes = read_whole(package);
  std::filesystem::remove(package, ec);
  return bytes;
}

}  // namespace tavrix::fuzz
