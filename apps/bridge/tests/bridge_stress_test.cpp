// The real tavrix-bridge under what a local process can do to it: a stop while many uploads are
// in flight, a stop while a large call is read, chunk-line and trailer floods, and a process
// without the token that holds idle connections and opens a new one whenever one is closed.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "resident_memory.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1U << 20U;

bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// Sends `bytes` again and again until `total` bytes went or the server stops taking them.
std::size_t send_repeatedly(int fd, std::string_view bytes, std::size_t total) {
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, bytes.data(), std::min(bytes.size(), total - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void limit_send_wait(int fd, std::chrono::seconds limit) {
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
}

class BridgeStressTest : public ::testing::Test {
 protected:
  // Hundreds of connections on both ends (the bridge inherits the limit).
  void SetUp() override { allow_many_descriptors(); }

  // The shipped program over the test's data folder.
  std::unique_ptr<BridgeProcess> start() {
    auto bridge =
        std::make_unique<BridgeProcess>(TAVRIX_BRIDGE, std::vector<std::string>{"--port", "0"},
                                        dir_.path(), folder_environment(dir_.path()));
    EXPECT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
    return bridge;
  }

  static RawResponse rpc(const BridgeProcess& bridge, std::string_view body,
                         std::chrono::milliseconds limit = 60s) {
    return http_exchange(bridge.port(), rpc_request(bridge.port(), body, bearer(bridge.token())),
                         limit);
  }

  std::string call_head(const BridgeProcess& bridge, std::string_view headers) const {
    return "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n" +
           bearer(bridge.token()) + std::string(headers) + "\r\n";
  }

  tavrix::testing::TempDir dir_;
};

TEST_F(BridgeStressTest, SigtermDuringManyUploadsEndsWithTheCoresShutdownAndExitZero) {
  // A stop that tore down a connection while a read of its body was on its way aborted the
  // process in most runs; several runs make a miss of that unlikely.
  constexpr int kRuns = 4;
  constexpr int kUploads = 32;
  constexpr std::size_t kBodyBytes = 60 * kMiB;
  const std::string piece(256 * 1024, 'x');  // no JSON: a body that arrives whole is refused fast
  for (int run = 0; run < kRuns; ++run) {
    auto bridge = start();
    // The core is built, so its shutdown has work to do before the process ends.
    ASSERT_EQ(rpc(*bridge, R"({"cmd":"list_tasks","args":{}})").status, 200);
    std::atomic<std::size_t> sent = 0;
    std::vector<std::thread> uploads;
    for (int i = 0; i < kUploads; ++i) {
      uploads.emplace_back([&] {
        const int fd = connect_loopback(bridge->port());
        limit_send_wait(fd, 20s);
        send_all(fd, call_head(*bridge, "Content-Length: " + std::to_string(kBodyBytes) + "\r\n"));
        std::size_t mine = 0;
        while (mine < kBodyBytes) {
          const std::size_t n =
              send_repeatedly(fd, piece, std::min(piece.size(), kBodyBytes - mine));
          if (n == 0) break;
          mine += n;
          sent += n;
        }
        ::close(fd);
      });
    }
    // Every upload under way, the bridge's reads busy.
    const auto began = std::chrono::steady_clock::now();
    while (sent < kUploads * 4 * kMiB && std::chrono::steady_clock::now() - began < 10s) {
      std::this_thread::sleep_for(5ms);
    }
    bridge->signal(SIGTERM);
    const auto status = bridge->wait(120s);
    for (auto& upload : uploads) upload.join();
    ASSERT_TRUE(exited_cleanly(status)) << "run " << run << ": " << describe(status) << "\n"
                                        << bridge->all_stderr();
  }
}

TEST_F(BridgeStressTest, ACallAnsweredStoppingLeavesNothingBehind) {
  // A call of 4 MiB (its body is read on a call thread, and takes a while there) is sent, and the
  // bridge is stopped a little later: whatever the client was told is what the data holds.
  const std::string pad(4 * kMiB, 'p');
  for (const auto delay : {50ms, 150ms, 400ms}) {
    auto bridge = start();
    ASSERT_EQ(rpc(*bridge, R"({"cmd":"list_memories","args":{"limit":10}})").status, 200);
    const std::string content =
        "written as the bridge stopped, after " + std::to_string(delay.count()) + " ms";
    std::string body = R"({"cmd":"add_memory","args":{"category":"note","tags":"stop",)"
                       R"("content":")";
    body.append(content).append(R"(","pad":")").append(pad).append(R"("}})");
    const int fd = connect_loopback(bridge->port());
    send_all(fd, rpc_request(bridge->port(), body, bearer(bridge->token())));
    std::this_thread::sleep_for(delay);
    bridge->signal(SIGTERM);
    const Ending answer = read_until_closed(fd, 120s);
    ::close(fd);
    const auto status = bridge->wait(120s);
    ASSERT_TRUE(exited_cleanly(status)) << describe(status) << "\n" << bridge->all_stderr();
    const RawResponse told = parse_response(answer.received);

    auto again = start();
    const auto listed = rpc(*again, R"({"cmd":"list_memories","args":{"limit":100}})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const bool stored = listed.body.find(content) != std::string::npos;
    std::cout << "stopped " << delay.count() << " ms after the call was sent: answered "
              << told.status << ", " << (stored ? "stored" : "not stored") << "\n";
    if (told.status == 200) {
      EXPECT_TRUE(stored) << delay.count() << " ms: answered, yet not stored";
    } else {
      // 503 "stopping", or the connection closed while the body was still read.
      EXPECT_TRUE(told.status == 503 || answer.received.empty())
          << delay.count() << " ms: " << answer.received.substr(0, 300);
      if (told.status == 503) {
        EXPECT_EQ(told.body, R"({"error":"tavrix-bridge is stopping"})");
      }
      EXPECT_FALSE(stored) << delay.count() << " ms: answered " << told.status
                           << ", yet the memory was stored";
    }
    again->signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(again->wait()));
  }
}

TEST_F(BridgeStressTest, ChunkLineAndTrailerFloodsAreRefusedWithinBoundedMemory) {
  auto bridge = start();
  ASSERT_EQ(rpc(*bridge, R"({"cmd":"list_tasks","args":{}})").status, 200);
  constexpr std::size_t kFloodBytes = 256 * kMiB;
  const std::string chunked = "Connection: close\r\nTransfer-Encoding: chunked\r\n";
  std::string trailer_lines;
  while (trailer_lines.size() < kMiB)
    trailer_lines += "X-Trailer: " + std::string(52, 't') + "\r\n";
  struct Flood {
    const char* what;
    std::string start;  // after the head
    std::string repeated;
  };
  const Flood floods[] = {
      {"a chunk-size line that never ends", "1;e=", std::string(kMiB, 'e')},
      {"a trailer that never ends",
       "1e\r\n" + std::string(R"({"cmd":"list_tasks","args":{}})") + "\r\n0\r\n", trailer_lines},
  };
  for (const Flood& flood : floods) {
    const std::size_t before = resident_bytes(bridge->pid());
    PeakWatch peak(bridge->pid());
    const int fd = connect_loopback(bridge->port());
    limit_send_wait(fd, 20s);
    send_all(fd, call_head(*bridge, chunked) + flood.start);
    std::atomic<std::size_t> sent = 0;
    std::thread flooder([&] { sent = send_repeatedly(fd, flood.repeated, kFloodBytes); });
    const Ending ending = read_until_closed(fd, 60s);
    ::shutdown(fd, SHUT_RDWR);
    flooder.join();
    ::close(fd);
    const std::size_t highest = peak.finish();
    EXPECT_LE(highest, before + 64 * kMiB)
        << flood.what << ": from " << before / kMiB << " MiB to " << highest / kMiB << " MiB";
    EXPECT_TRUE(ending.closed) << flood.what;
    // Answered 400, unless the close overtook the answer.
    EXPECT_TRUE(ending.received.empty() || parse_response(ending.received).status == 400)
        << flood.what << ": " << ending.received.substr(0, 200);
    EXPECT_LT(sent, kFloodBytes) << flood.what;
  }
  EXPECT_EQ(rpc(*bridge, R"({"cmd":"list_tasks","args":{}})").status, 200);
  bridge->signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
}

// A process without the token that holds `count` idle connections and opens a new one whenever
// one of them is closed.
class IdleHolder {
 public:
  IdleHolder(std::uint16_t port, std::size_t count) : port_(port) {
    for (std::size_t i = 0; i < count; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] { hold(); });
  }
  IdleHolder(const IdleHolder&) = delete;
  IdleHolder& operator=(const IdleHolder&) = delete;
  ~IdleHolder() {
    holding_ = false;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  [[nodiscard]] std::size_t reopened() const { return reopened_; }

 private:
  // A connection under way (it need not be accepted yet: the holder does not wait for that).
  int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fd;  // none to be had now; poll passes over it
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect is under way when it returns (EINPROGRESS).
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
  }

  void hold() {
    std::vector<pollfd> polled(fds_.size());
    while (holding_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte = 0;
        const ssize_t n = ::recv(fds_[i], &byte, 1, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(fds_[i]);
        fds_[i] = open_one();
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> holding_ = true;
  std::atomic<std::size_t> reopened_ = 0;
  std::thread thread_;
};

TEST_F(BridgeStressTest, IdleConnectionsHeldWithoutTheTokenDoNotKeepTheTokenHolderOut) {
  auto bridge = start();
  ASSERT_EQ(rpc(*bridge, R"({"cmd":"list_tasks","args":{}})").status, 200);
  // More than the bridge's 512 connections.
  IdleHolder holder(bridge->port(), 600);
  std::this_thread::sleep_for(500ms);
  constexpr int kCalls = 40;
  int answered = 0;
  int within_a_second = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = rpc(*bridge, R"({"cmd":"list_tasks","args":{}})", 5s);
    if (answer.status == 200) ++answered;
    if (answer.status == 200 && std::chrono::steady_clock::now() - asked < 1s) ++within_a_second;
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_GE(within_a_second, kCalls * 3 / 4);
  // The holder's connections were the ones closed to make room.
  EXPECT_GT(holder.reopened(), 0U);
  bridge->signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
}

}  // namespace
}  // namespace tavrix::bridge::testing
