#pragma once

// A minimal HTTP/1.1 server on 127.0.0.1 for tests and benchmarks that need exact control of the
// bytes a server sends: status lines, header values as written, chunked or length-less bodies,
// slow or stalled bodies. One thread per connection; every response closes its connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrix::testing {

struct RawRequest {
  std::string method;
  std::string target;  // the request target as sent, e.g. "/model.bin"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // as far as Content-Length announced it (at most 1 MiB)

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// The client side of one accepted connection, for the handler to answer on.
class RawConnection {
 public:
  explicit RawConnection(int fd, const std::atomic<bool>& stopping)
      : fd_(fd), stopping_(stopping) {}

  // Sends all of `bytes`; false once the peer has gone or the server is stopping.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_.load()) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `length` bytes of the file `file_fd` from `offset` with sendfile.
  bool send_file(int file_fd, off_t offset, std::size_t length) {
    while (length > 0) {
      if (stopping_.load()) return false;
      const ssize_t n = ::sendfile(fd_, file_fd, &offset, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits up to `limit`; false when the server is stopping or the peer has closed meanwhile.
  bool pause(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_.load()) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 5) > 0) {
        char probe = 0;
        if (::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

using RawHandler = std::function<void(const RawRequest&, RawConnection&)>;

// Whether another socket may listen on the same address and port beside the server
// (SO_REUSEPORT, as cpp-httplib servers set it).
enum class PortSharing { Exclusive, Shared };

// Whether a server on an IPv6 address takes IPv6 connections alone (IPV6_V6ONLY), or IPv4 ones
// too (the system's default).
enum class Ipv6Only { No, Yes };

class RawHttpServer {
 public:
  // Listens on `bind_address` (an IPv4 or IPv6 text) at `port` (0: one the system picks).
  explicit RawHttpServer(RawHandler handler, const std::string& bind_address = "127.0.0.1",
                         std::uint16_t port = 0, PortSharing sharing = PortSharing::Exclusive,
                         Ipv6Only v6only = Ipv6Only::No)
      : handler_(std::move(handler)) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, bind_address.c_str(), &ipv4->sin_addr) == 1) {
      ipv4->sin_family = AF_INET;
      ipv4->sin_port = htons(port);
      size = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, bind_address.c_str(), &ipv6->sin6_addr) == 1) {
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_port = htons(port);
      size = sizeof(sockaddr_in6);
    } else {
      throw std::runtime_error("not an IP address: " + bind_address);
    }
    listen_fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sharing == PortSharing::Shared) {
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    if (storage.ss_family == AF_INET6) {
      const int only = v6only == Ipv6Only::Yes ? 1 : 0;
      ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      const int error = errno;
      ::close(listen_fd_);
      throw std::runtime_error("bind or listen failed on " + bind_address + ": " +
                               std::strerror(error));
    }
    socklen_t len = sizeof storage;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;
  ~RawHttpServer() { stop(); }

  // Stops accepting, ends every handler at its next send or pause and joins all threads.
  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    std::lock_guard lock(mutex_);
    joined_ += workers.size();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many connections were accepted so far (also those that sent no request).
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return workers_.size() + joined_;
  }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads the request head (up to 64 KiB); false when the peer sends none.
  static bool read_request(int fd, RawRequest& request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 64 * 1024) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string field =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      std::string value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    const std::size_t length = std::min<std::size_t>(
        std::strtoull(request.header("content-length").value_or("0").c_str(), nullptr, 10),
        std::size_t{1} << 20U);
    while (rest.size() < length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
  }

  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RawRequest request;
    if (read_request(fd, request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      RawConnection connection(fd, stopping_);
      handler_(request, connection);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  RawHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards workers_, joined_ and requests_
  std::vector<std::thread> workers_;
  std::size_t joined_ = 0;
  std::vector<RawRequest> requests_;
};

}  // namespace tavrix::testing
