#pragma once

// A small HTTP client over a raw socket, for tests that need exact control of the request bytes
// (Host, Origin, announced lengths) and for reading the event stream as it arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrix/base/json.hpp"

namespace tavrix::bridge::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as received (chunked bodies are not decoded)
};

// Hundreds of connections in one process (a child started afterwards inherits the limit).
inline void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close early (a refused body); read what it said
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline RawResponse parse_response(const std::string& data) {
  RawResponse response;
  const std::size_t split = data.find("\r\n\r\n");
  response.head = data.substr(0, split);
  if (split != std::string::npos) response.body = data.substr(split + 4);
  if (data.starts_with("HTTP/1.1 ") && data.size() >= 12)
    response.status = std::stoi(data.substr(9, 3));
  return response;
}

// Sends `request` as it stands and reads one answer: until its Content-Length is complete, or
// else until the server closes the connection.
inline RawResponse http_exchange(std::uint16_t port, std::string_view request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const int fd = connect_loopback(port);
  send_all(fd, request);
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        const std::size_t length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_response(data);
}

// What the server sent on `fd` until `enough` says so of what came, the connection ended or
// `limit` passed, and whether the connection ended.
struct Ending {
  std::string received;
  bool closed = false;
};
template <typename Enough>
Ending read_while_open(int fd, std::chrono::milliseconds limit, Enough enough) {
  Ending ending;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (!enough(ending.received) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ending.closed = true;
      break;
    }
    ending.received.append(buffer, static_cast<std::size_t>(n));
  }
  return ending;
}

// Whether the server ends the connection (or answers) within `limit`.
inline Ending read_until_closed(int fd, std::chrono::milliseconds limit) {
  return read_while_open(fd, limit, [](const std::string& /*received*/) { return false; });
}

// What the server sends on `fd` until it holds `text`, the connection ends or `limit` passes.
inline std::string read_until(int fd, std::string_view text, std::chrono::milliseconds limit) {
  return read_while_open(fd, limit,
                         [text](const std::string& received) {
                           return received.find(text) != std::string::npos;
                         })
      .received;
}

// POST /api/rpc with the usual headers; `extra` holds further header lines ending in CRLF.
inline std::string rpc_request(std::uint16_t port, std::string_view body,
                               std::string_view extra = {}) {
  std::string request = "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  request += extra;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

inline std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// The body of a chunked answer `data` (head included) as far as its complete chunks go.
inline std::string dechunked_body(std::string_view data) {
  std::size_t at = data.find("\r\n\r\n");
  if (at == std::string_view::npos) return {};
  at += 4;
  std::string body;
  for (;;) {
    const std::size_t line_end = data.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(data.substr(at, line_end - at)), nullptr, 16);
    if (size == 0 || data.size() < line_end + 2 + size + 2) break;
    body.append(data.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
  return body;
}

// The payloads of the chat-token frames of an event stream's body, in order.
inline std::vector<std::string> chat_tokens(const std::string& body) {
  static constexpr std::string_view kHead = "event: chat-token\ndata: ";
  std::vector<std::string> tokens;
  for (std::size_t at = body.find(kHead); at != std::string::npos; at = body.find(kHead, at)) {
    at += kHead.size();
    const std::size_t end = body.find("\n\n", at);
    tokens.push_back(tavrix::base::Json::parse(body.substr(at, end - at)).get<std::string>());
  }
  return tokens;
}

// A client of GET /api/events that collects the stream on its own thread. The stream is sent
// chunked; wait_for and body() see it with the chunk framing taken off.
class EventStream {
 public:
  EventStream(std::uint16_t port, std::string_view token) : fd_(connect_loopback(port)) {
    send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                      bearer(token) + "\r\n");
    reader_ = std::thread([this] {
      char buffer[4096];
      while (true) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        const std::lock_guard lock(mutex_);
        if (n <= 0) {
          ended_ = true;
          changed_.notify_all();
          return;
        }
        data_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  // Waits until the stream's body holds `text` (true) or ends or `limit` passes (false).
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return dechunked_body(data_).find(text) != std::string::npos; });
  }
  // Waits until the server ends the stream.
  bool wait_end(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string data() const {
    const std::lock_guard lock(mutex_);
    return data_;
  }
  std::string body() const {
    const std::lock_guard lock(mutex_);
    return dechunked_body(data_);
  }

 private:
  int fd_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards data_ and ended_
  std::condition_variable changed_;
  std::string data_;
  bool ended_ = false;
};

}  // namespace tavrix::bridge::testing
