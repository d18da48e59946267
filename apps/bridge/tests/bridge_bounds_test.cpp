// What a local client without the token, or a page with many tabs, can cost the bridge: header
// floods, trickling heads, many event streams, large bodies, connections beyond the bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_server.hpp"
#include "connection_slots.hpp"
#include "event_hub.hpp"
#include "resident_memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (its header does not come with every compiler).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace tavrix::bridge {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::Ending;
using testing::http_exchange;
using testing::PeakWatch;
using testing::read_until_closed;
using testing::resident_bytes;
using testing::rpc_request;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kMiB = 1U << 20U;

// Answers every command with an empty array.
class ListRunner final : public desktop::CommandRunner {
 public:
  desktop::CommandAnswer run(desktop::Command /*command*/, const desktop::CommandArgs& /*args*/,
                             desktop::EventSink& /*events*/) override {
    return std::string("[]");
  }
};

// Memory freed but kept by the allocator is given back to the system. Under AddressSanitizer
// freed blocks wait in its quarantine, which would hide whether the bridge freed them at all.
void release_freed_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
}

// Reads a connection as it is needed, remembering which texts went by (not all of its bytes).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Reads until `text` has come (true) or `limit` passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (seen_in_tail(text)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return seen_in_tail(text);
      const std::size_t keep = std::min<std::size_t>(tail_.size(), 64);
      tail_ = tail_.substr(tail_.size() - keep) + std::string(buffer, static_cast<std::size_t>(n));
      all_ += summary(tail_);
    }
  }
  // Whether `text` went by (only for texts of the form `data: "N`).
  [[nodiscard]] bool seen(const std::string& text) const {
    return all_.find(text) != std::string::npos;
  }

 private:
  bool seen_in_tail(const std::string& text) const {
    return tail_.find(text) != std::string::npos || seen(text);
  }
  // The `data: "N` beginnings in `bytes`, without the payload after them.
  static std::string summary(const std::string& bytes) {
    std::string out;
    std::size_t at = 0;
    while ((at = bytes.find("data: \"", at)) != std::string::npos) {
      std::size_t end = at + 7;
      while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
      out += bytes.substr(at, std::min(end + 3, bytes.size()) - at) + "\n";
      at = end;
    }
    return out;
  }

  int fd_;
  std::string tail_;
  std::string all_;
};

// A connection that sends a head one byte at a time, never finishing it.
class Trickle {
 public:
  explicit Trickle(std::uint16_t port) : fd_(testing::connect_loopback(port)) {
    head_ = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    while (head_.size() < 4096) head_ += "X-Slow: " + std::string(60, 's') + "\r\n";
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;
  ~Trickle() { ::close(fd_); }
  // Sends the next byte; false once the server has closed the connection.
  bool step() {
    if (::send(fd_, head_.data() + (sent_ % head_.size()), 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
      return false;
    }
    ++sent_;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char byte = 0;
      if (::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0) return false;
    }
    return true;
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  std::string head_;
  std::size_t sent_ = 0;
};

class BridgeBoundsTest : public ::testing::Test {
 protected:
  // Hundreds of connections on both ends.
  void SetUp() override { testing::allow_many_descriptors(); }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start(BridgeOptions options = {}) {
    options.token = std::string(kToken);
    auto server = BridgeServer::start(dispatcher_, std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  testing::RawResponse rpc(std::string_view body,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return http_exchange(port_, rpc_request(port_, body, bearer(kToken)), limit);
  }

  std::size_t streams_open() const {
    return std::dynamic_pointer_cast<EventHub>(server_->events())->client_count();
  }

  desktop::CommandDispatcher dispatcher_{std::make_shared<ListRunner>()};
  std::unique_ptr<BridgeServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(BridgeBoundsTest, HeaderFloodsAreCutAt64KiBWithoutGrowingMemory) {
  start();
  constexpr int kConnections = 8;
  constexpr std::size_t kFloodBytes = 64 * kMiB;
  const std::size_t before = resident_bytes();
  std::vector<Ending> endings(kConnections);
  std::vector<std::size_t> sent(kConnections, 0);
  {
    PeakWatch peak;
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        const int fd = testing::connect_loopback(port_);
        const timeval send_limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
        std::string lines =
            "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        // 4,000-byte header lines, each well under any per-line limit.
        const std::string line = "X-Flood: " + std::string(3989, 'f') + "\r\n";
        while (lines.size() < 64 * 1024) lines += line;
        while (sent[i] < kFloodBytes) {
          const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent[i] += static_cast<std::size_t>(n);
        }
        ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
        endings[i] = read_until_closed(fd, 20s);
        ::close(fd);
      });
    }
    for (auto& client : clients) client.join();
    const std::size_t highest = peak.finish();
    EXPECT_LE(highest, before + 16 * kMiB)
        << "peak " << highest / kMiB << " MiB from " << before / kMiB << " MiB";
  }
  EXPECT_LE(resident_bytes(), before + 16 * kMiB);
  for (int i = 0; i < kConnections; ++i) {
    const testing::RawResponse answer = testing::parse_response(endings[i].received);
    EXPECT_TRUE(endings[i].closed) << i;
    EXPECT_TRUE(answer.status == 431 || endings[i].received.empty())
        << i << ": " << endings[i].received.substr(0, 200);
    // Far less than the flood was taken in.
    EXPECT_LT(sent[i], kFloodBytes) << i;
  }
  // The bridge still serves.
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks","args":{}})").status, 200);
}

TEST_F(BridgeBoundsTest, AHeadJustOver64KiBGets431AndOneJustUnderIsRead) {
  start();
  const std::string start_line =
      "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
      bearer(kToken) + "Content-Length: 2\r\nConnection: close\r\n";
  const auto head_of = [&](std::size_t total) {
    std::string head = start_line;
    const std::string end = "\r\n";
    const std::string pad_name = "X-Pad: ";
    head += pad_name + std::string(total - head.size() - pad_name.size() - 4, 'p') + "\r\n";
    return head + end;
  };
  EXPECT_EQ(http_exchange(port_, head_of(60 * 1024) + "{}").status, 400);  // read, body invalid
  auto refused = http_exchange(port_, head_of(65 * 1024) + "{}");
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body, R"({"error":"request header fields too large"})");
}

TEST_F(BridgeBoundsTest, AClientThatWaitsToBeAskedForItsBodyIsAsked) {
  start();
  const std::string body = R"({"cmd":"list_tasks","args":{}})";
  const int fd = testing::connect_loopback(port_);
  testing::send_all(fd, "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\n" + bearer(kToken) + "Expect: 100-continue\r\n" +
                            "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n");
  Reader reader(fd);
  EXPECT_TRUE(reader.wait_for("HTTP/1.1 100 Continue\r\n\r\n", 5s));
  testing::send_all(fd, body);
  EXPECT_TRUE(reader.wait_for("HTTP/1.1 200 OK", 5s));
  ::close(fd);
}

TEST_F(BridgeBoundsTest, ATricklingHeadIsCutAtItsDeadline) {
  BridgeOptions options;
  options.head_deadline = 1s;
  start(std::move(options));
  Trickle trickle(port_);
  const auto begun = std::chrono::steady_clock::now();
  bool open = true;
  // One byte every 50 ms: each read gets data long before any per-read time-out.
  while (open && std::chrono::steady_clock::now() - begun < 10s) {
    open = trickle.step();
    std::this_thread::sleep_for(50ms);
  }
  const auto lasted = std::chrono::steady_clock::now() - begun;
  EXPECT_FALSE(open);
  EXPECT_GE(lasted, 900ms);
  EXPECT_LT(lasted, 4s);
}

TEST_F(BridgeBoundsTest, CommandsAndEventsFlowWithManyStreamsAndTricklingClients) {
  start();
  constexpr int kStreams = 256;
  constexpr int kTricklers = 32;
  std::vector<std::unique_ptr<Trickle>> tricklers;
  for (int i = 0; i < kTricklers; ++i) tricklers.push_back(std::make_unique<Trickle>(port_));
  std::atomic<bool> trickling = true;
  std::thread trickler([&] {
    while (trickling) {
      for (auto& t : tricklers) t->step();
      std::this_thread::sleep_for(200ms);
    }
  });

  std::vector<std::unique_ptr<testing::EventStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<testing::EventStream>(port_, kToken));
  }
  const auto connected_by = std::chrono::steady_clock::now() + 20s;
  int connected = 0;
  for (auto& stream : streams) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        connected_by - std::chrono::steady_clock::now());
    if (stream->wait_for(": connected", std::max(left, std::chrono::milliseconds(1)))) ++connected;
  }
  EXPECT_EQ(connected, kStreams);

  const auto asked = std::chrono::steady_clock::now();
  auto answer = rpc(R"({"cmd":"list_permissions","args":{}})", 5s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  desktop::emit_chat_token(*server_->events(), "after");
  const std::string token = "event: chat-token\ndata: \"after\"\n\n";
  int received = 0;
  const auto received_by = std::chrono::steady_clock::now() + 20s;
  for (auto& stream : streams) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        received_by - std::chrono::steady_clock::now());
    if (stream->wait_for(token, std::max(left, std::chrono::milliseconds(1)))) ++received;
  }
  EXPECT_EQ(received, kStreams);
  trickling = false;
  trickler.join();
}

TEST_F(BridgeBoundsTest, ASlowEventReaderHoldsUpNeitherOtherStreamsNorCommands) {
  BridgeOptions options;
  options.events_per_client = 64;
  start(std::move(options));
  const std::string subscribe =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
      bearer(kToken) + "\r\n";
  // Subscribes and then reads nothing until the end.
  const int slow = testing::connect_loopback(port_);
  testing::send_all(slow, subscribe);
  const int fast = testing::connect_loopback(port_);
  testing::send_all(fast, subscribe);
  Reader fast_reader(fast);
  ASSERT_TRUE(fast_reader.wait_for(": connected", 10s));
  const auto subscribed = std::chrono::steady_clock::now();
  while (streams_open() < 2 && std::chrono::steady_clock::now() - subscribed < 10s) {
    std::this_thread::sleep_for(5ms);
  }

  // Far more than the slow reader's socket holds, in batches the fast reader keeps up with.
  const std::string payload(16 * 1024, 'e');
  const auto marker = [](int i) { return "data: \"" + std::to_string(i) + "eee"; };
  constexpr int kEvents = 2000;
  constexpr int kBatch = 32;
  for (int i = 0; i < kEvents; ++i) {
    server_->events()->deliver({"chat-token", "\"" + std::to_string(i) + payload + "\""});
    if ((i + 1) % kBatch == 0 || i + 1 == kEvents) {
      ASSERT_TRUE(fast_reader.wait_for(marker(i), 10s)) << i;
    }
  }
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks","args":{}})", 5s).status, 200);

  // The slow reader still gets the newest events, and not all of them.
  Reader slow_reader(slow);
  EXPECT_TRUE(slow_reader.wait_for(marker(kEvents - 1), 20s));
  EXPECT_FALSE(slow_reader.seen(marker(kEvents / 2)));
  ::close(slow);
  ::close(fast);
}

TEST_F(BridgeBoundsTest, AClosedEventStreamIsLetGoAtOnce) {
  start();  // the keep-alive comes only every 15 s
  {
    testing::EventStream stream(port_, kToken);
    ASSERT_TRUE(stream.wait_for(": connected"));
    EXPECT_EQ(streams_open(), 1U);
  }
  const auto closed = std::chrono::steady_clock::now();
  while (streams_open() != 0 && std::chrono::steady_clock::now() - closed < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(streams_open(), 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
}

TEST_F(BridgeBoundsTest, AtTheBoundTheOldestConnectionWithoutAHeadMakesRoom) {
  BridgeOptions options;
  options.max_connections = 8;
  start(std::move(options));
  // Eight connections that send nothing, taken one after the other.
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(testing::connect_loopback(port_));
    std::this_thread::sleep_for(20ms);
  }
  // A client with the token is served at once: the oldest idle connection made room.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks","args":{}})", 5s).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(read_until_closed(idle[0], 2s).closed);
  for (std::size_t i = 1; i < idle.size(); ++i) {
    EXPECT_FALSE(read_until_closed(idle[i], 50ms).closed) << i;
  }
  for (const int fd : idle) ::close(fd);

  // Event streams have sent their heads: when they hold every slot, a new connection is closed
  // at once and they stay.
  std::vector<std::unique_ptr<testing::EventStream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<testing::EventStream>(port_, kToken));
    ASSERT_TRUE(streams.back()->wait_for(": connected", 10s)) << i;
  }
  const int over = testing::connect_loopback(port_);
  const Ending refused = read_until_closed(over, 2s);
  ::close(over);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.received.empty());
  EXPECT_EQ(streams_open(), 8U);
  streams.pop_back();
  const auto freed = std::chrono::steady_clock::now();
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - freed < 5s) {
    status = rpc(R"({"cmd":"list_tasks","args":{}})", 1s).status;
  }
  EXPECT_EQ(status, 200);
}

TEST(ConnectionSlotsTest, TheOldestConnectionWithoutAHeadGivesWay) {
  ConnectionSlots slots(3);
  const auto a = slots.open();
  const auto b = slots.open();
  const auto c = slots.open();
  ASSERT_TRUE(a.id && b.id && c.id);
  EXPECT_FALSE(a.evict || b.evict || c.evict);
  slots.headed(*a.id);
  // Full: b is the oldest without a head.
  const auto d = slots.open();
  ASSERT_TRUE(d.id);
  EXPECT_EQ(d.evict, b.id);
  // b is still open until it has closed, but no longer counts: c gives way next.
  const auto e = slots.open();
  EXPECT_EQ(e.evict, c.id);
  slots.closed(*b.id);
  slots.closed(*c.id);
  EXPECT_EQ(slots.open_count(), 3U);  // a, d, e
  slots.headed(*d.id);
  slots.headed(*e.id);
  // Every slot has sent a head: refused.
  const auto f = slots.open();
  EXPECT_FALSE(f.id);
  EXPECT_FALSE(f.evict);
  slots.closed(*a.id);
  EXPECT_TRUE(slots.open().id);
  // Ids no longer open are ignored.
  slots.closed(*a.id);
  slots.headed(*b.id);
  EXPECT_EQ(slots.open_count(), 3U);
}

TEST(ConnectionSlotsTest, ConnectionsToldToCloseStillCountTowardsTwiceTheBound) {
  ConnectionSlots slots(2);
  std::vector<ConnectionSlots::Id> open;
  // Each new connection pushes out the oldest headless one, which has not closed yet.
  for (int i = 0; i < 4; ++i) {
    const auto admission = slots.open();
    ASSERT_TRUE(admission.id) << i;
    open.push_back(*admission.id);
  }
  EXPECT_EQ(slots.open_count(), 4U);
  EXPECT_FALSE(slots.open().id);  // twice the bound, until some have closed
  slots.closed(open[0]);
  const auto next = slots.open();
  ASSERT_TRUE(next.id);
  EXPECT_EQ(next.evict, open[2]);
}

TEST_F(BridgeBoundsTest, ChunkLinesAndTrailersAreCappedAt8KiB) {
  start();
  const std::string call = R"({"cmd":"list_tasks","args":{}})";  // 0x1e bytes
  const std::string head = "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\n" + bearer(kToken) +
                           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto trailer_lines = [](std::size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "X-Trailer: " + std::string(37, 't') + "\r\n";
    return lines;
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"extension under the cap",
       "1e;e=" + std::string(7000, 'e') + "\r\n" + call + "\r\n0\r\n\r\n", 200},
      {"extension over the cap", "1e;e=" + std::string(9000, 'e') + "\r\n" + call + "\r\n0\r\n\r\n",
       400},
      {"size over the cap", std::string(9000, '0') + "1e\r\n" + call + "\r\n0\r\n\r\n", 400},
      {"trailer under the cap", "1e\r\n" + call + "\r\n0\r\n" + trailer_lines(7000) + "\r\n", 200},
      {"trailer over the cap", "1e\r\n" + call + "\r\n0\r\n" + trailer_lines(9000) + "\r\n", 400},
  };
  for (const Case& c : cases) {
    // At once with the head, and with the head first: the cap holds for both.
    for (const bool apart : {false, true}) {
      const int fd = testing::connect_loopback(port_);
      if (apart) {
        testing::send_all(fd, head);
        std::this_thread::sleep_for(50ms);
        testing::send_all(fd, c.body);
      } else {
        testing::send_all(fd, head + c.body);
      }
      const Ending ending = read_until_closed(fd, 10s);
      ::close(fd);
      EXPECT_EQ(testing::parse_response(ending.received).status, c.status)
          << c.what << (apart ? ", apart" : ", at once") << ": " << ending.received;
      EXPECT_TRUE(ending.closed) << c.what;
    }
  }
}

TEST_F(BridgeBoundsTest, LargeBodiesLeaveMemoryCloseToWhereItStarted) {
  start();
  // Read whole by the HTTP layer, handed on and refused by the body reader after its first bytes:
  // decoding 63 MiB of JSON takes most of a minute in the sanitizer build, and the memory at
  // stake here is the HTTP layer's.
  const std::string head = R"({"cmd":"list_tasks","args":{}})";
  const std::string body = head + std::string(63 * kMiB - head.size(), 'x');
  const std::string request = rpc_request(port_, body, bearer(kToken));
  release_freed_memory();
  const std::size_t before = resident_bytes();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(http_exchange(port_, request).status, 400) << i;
  }
  std::vector<std::thread> together;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 8; ++i) {
    together.emplace_back([&] {
      if (http_exchange(port_, request).status == 400) ++answered;
    });
  }
  for (auto& thread : together) thread.join();
  EXPECT_EQ(answered, 8);
  release_freed_memory();
  const std::size_t after = resident_bytes();
  EXPECT_LE(after, before + 256 * kMiB)
      << "from " << before / kMiB << " MiB to " << after / kMiB << " MiB";
}

}  // namespace
}  // namespace tavrix::bridge
