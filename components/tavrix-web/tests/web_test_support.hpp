#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavrix::web::testing {

// The bytes of a committed fixture page.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIX_WEB_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// `text` repeated `count` times.
inline std::string repeat(const std::string& text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

}  // namespace tavrix::web::testing
