#pragma once

// Test helpers around the llama-server stand-in (see llama_server_standin.cpp for its knobs):
// where it is, a binaries folder that holds it, a free port, environment knobs for a scope, and
// a stand-in run directly by a test.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrix/base/http.hpp"
#include "tavrix/base/process.hpp"

#ifndef TAVRIX_STANDIN_LLAMA_SERVER
#error "link tavrix::standins to get the stand-in's path"
#endif

namespace tavrix::standins {

// The built stand-in program.
inline std::filesystem::path llama_server_program() {
  return TAVRIX_STANDIN_LLAMA_SERVER;
}

// Makes <binaries_dir>/llama.cpp/llama-server a link to the stand-in; returns that path.
inline std::filesystem::path install_llama_server(const std::filesystem::path& binaries_dir) {
  const std::filesystem::path folder = binaries_dir / "llama.cpp";
  std::filesystem::create_directories(folder);
  const std::filesystem::path server = folder / "llama-server";
  std::filesystem::create_symlink(llama_server_program(), server);
  return server;
}

// A port on 127.0.0.1 that nothing listened on a moment ago (the system's pick).
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets environment variables (stand-in knobs such as "TAVRIX_STANDIN_REPLY") until it goes,
// then restores what was there. Use it while no other thread starts processes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The lines of a record file (none when it does not exist).
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls GET `path` on the port until it answers with `status` (any status when 0); false when
// `limit` passes first.
inline bool wait_for_answer(std::uint16_t port, const std::string& path, long status,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  base::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(2);
  const base::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto response = client.get(url);
    if (response && (status == 0 || response->status == status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once GET /health answers 200.
inline bool wait_until_healthy(std::uint16_t port) {
  return wait_for_answer(port, "/health", 200);
}

// True once the server answers at all (an unknown path gets 404 at once, whatever the knobs).
inline bool wait_until_listening(std::uint16_t port) {
  return wait_for_answer(port, "/", 0);
}

// The stand-in run directly on a free port with the server's command line plus `knobs`
// (e.g. {"--standin-reply", "Hi"}); killed and reaped when it goes.
class RunningStandin {
 public:
  explicit RunningStandin(const std::filesystem::path& model, std::vector<std::string> knobs = {})
      : port_(free_loopback_port()) {
    base::ProcessSpec spec;
    spec.program = llama_server_program().string();
    spec.args = {"--model",    model.string(),   "--host",
                 "127.0.0.1",  "--port",         std::to_string(port_),
                 "--ctx-size", "2048",           "--threads",
                 "2",          "--n-gpu-layers", "0"};
    spec.args.insert(spec.args.end(), knobs.begin(), knobs.end());
    auto child = base::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error().message());
    child_.emplace(std::move(*child));
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] base::ChildProcess& process() { return *child_; }

 private:
  std::uint16_t port_;
  std::optional<base::ChildProcess> child_;
};

}  // namespace tavrix::standins
