/*
 * Formats events as stream text and wraps that text for the connection's framing.
 */
#include "event_frames.hpp"

#include <array>
#include <cstdio>

namespace tavrix::bridge {

std::string event_frame(const desktop::Event& event) {
  return "event: " + event.name + "\ndata: " + event.payload + "\n\n";
}

std::string stream_piece(std::string_view data, StreamFraming framing) {
  if (framing == StreamFraming::UntilClose) return std::string(data);
  // Fits 16 hex digits, CRLF and the terminating zero; 26 bytes of data give "1a". Empty data
  // would give "0", the chunk that ends the body.
  std::array<char, 20> size{};
  const int length = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(length) + data.size() + 2);
  out.append(size.data(), static_cast<std::size_t>(length));
  out.append(data);
  out.append("\r\n");
  return out;
}

}  // namespace tavrix::bridge
