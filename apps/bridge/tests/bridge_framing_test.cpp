// How the real programs (the shipped tavrix-bridge and its test build, both built here with
// assertions on) frame requests: a request split anywhere across two writes, or sent a byte at a
// time, is answered as the whole one, and a body whose end cannot be told, or one sent where none
// is read, is never taken for a request of its own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

using namespace std::chrono_literals;

class BridgeFramingTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Hundreds of connections on both ends (the bridge inherits the limit).
  void SetUp() override {
    allow_many_descriptors();
    bridge_ = std::make_unique<BridgeProcess>(GetParam(), std::vector<std::string>{"--port", "0"},
                                              dir_.path(), folder_environment(dir_.path()));
    ASSERT_TRUE(bridge_->parse_listening_line()) << bridge_->all_stderr();
  }

  void TearDown() override {
    // Up to the end, and it stops as it should.
    bridge_->signal(SIGTERM);
    const auto status = bridge_->wait(120s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge_->all_stderr();
  }

  [[nodiscard]] std::string host_line() const {
    return "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  }
  [[nodiscard]] std::string call(std::string_view body) const {
    return rpc_request(bridge_->port(), body, bearer(bridge_->token()));
  }
  // The memories stored so far, as list_memories answers them.
  [[nodiscard]] std::string memories() const {
    const auto listed =
        http_exchange(bridge_->port(), call(R"({"cmd":"list_memories","args":{"limit":100}})"));
    EXPECT_EQ(listed.status, 200) << listed.body;
    return listed.body;
  }

  tavrix::testing::TempDir dir_;
  std::unique_ptr<BridgeProcess> bridge_;
};

// A chunked request: `head` (request line and header lines), then `body` in chunks of at most
// `piece` bytes.
std::string chunked_call(const std::string& head, std::string_view body, std::size_t piece) {
  std::string request = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view chunk = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", chunk.size());
    request += std::string(size) + "\r\n" + std::string(chunk) + "\r\n";
  }
  return request + "0\r\n\r\n";
}

TEST_P(BridgeFramingTest, ChunkedRequestsSplitAnywhereAreAnsweredAsTheWholeOnes) {
  const std::string head = "POST /api/rpc HTTP/1.1\r\n" + host_line() + bearer(bridge_->token());
  const std::string requests[] = {
      chunked_call(head, "", 1),                                                // an empty body
      chunked_call(head, R"({"cmd":"list_memories","args":{"limit":5}})", 16),  // a command
  };
  for (const std::string& request : requests) {
    const RawResponse whole = http_exchange(bridge_->port(), request);
    ASSERT_NE(whole.status, 0) << request;
    // Every split point at once: each connection sends its first part, the bridge takes it, and
    // only then comes the rest.
    std::vector<int> fds;
    for (std::size_t split = 1; split < request.size(); ++split) {
      fds.push_back(connect_loopback(bridge_->port()));
      send_all(fds.back(), std::string_view(request).substr(0, split));
    }
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      send_all(fds[i], std::string_view(request).substr(i + 1));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const Ending answer = read_until_closed(fds[i], 60s);
      ::close(fds[i]);
      const RawResponse split = parse_response(answer.received);
      EXPECT_EQ(split.status, whole.status) << "split after " << i + 1 << " bytes";
      EXPECT_EQ(split.body, whole.body) << "split after " << i + 1 << " bytes";
    }
    // And a client that sends it a byte at a time.
    const int fd = connect_loopback(bridge_->port());
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
    for (const char byte : request) {
      send_all(fd, std::string_view(&byte, 1));
      std::this_thread::sleep_for(2ms);
    }
    const RawResponse trickled = parse_response(read_until_closed(fd, 60s).received);
    ::close(fd);
    EXPECT_EQ(trickled.status, whole.status);
    EXPECT_EQ(trickled.body, whole.body);
    const auto status = bridge_->wait(100ms);
    ASSERT_FALSE(status.has_value()) << "the bridge ended: " << bridge_->all_stderr();
  }
  EXPECT_EQ(memories(), "[]");
}

// One answer and the end of the connection: what came after it was never read as a request.
struct Exchange {
  RawResponse first;
  std::string after_first;  // bytes after the first answer
  bool closed = false;
};

Exchange send_and_read(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  send_all(fd, request);
  const Ending ending = read_until_closed(fd, 10s);
  ::close(fd);
  Exchange exchange;
  exchange.closed = ending.closed;
  exchange.first = parse_response(ending.received);
  const std::size_t at = exchange.first.head.find("Content-Length: ");
  if (at != std::string::npos) {
    const std::size_t length = std::stoul(exchange.first.head.substr(at + 16));
    exchange.after_first = exchange.first.body.substr(std::min(length, exchange.first.body.size()));
    exchange.first.body.resize(std::min(length, exchange.first.body.size()));
  }
  return exchange;
}

TEST_P(BridgeFramingTest, ABodyWhoseEndIsUnknownOrUnreadIsNeverRunAsARequest) {
  const std::string add_memory_head =
      "POST /api/rpc HTTP/1.1\r\n" + host_line() + bearer(bridge_->token());
  // A whole call hidden in a body: it would store a memory that names its case.
  const auto smuggled = [&](std::string_view name) {
    const std::string body = R"({"cmd":"add_memory","args":{"category":"note","tags":"t",)"
                             R"("content":"smuggled by )" +
                             std::string(name) + R"("}})";
    return add_memory_head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string head;  // request line and header lines up to the body's framing
    std::string framing;
    int status;
  };
  const std::string post = "POST /api/rpc HTTP/1.1\r\n" + host_line() + bearer(bridge_->token());
  const std::string get_page = "GET /index.html HTTP/1.1\r\n" + host_line();
  const std::string get_missing = "GET /missing.js HTTP/1.1\r\n" + host_line();
  const Case cases[] = {
      // RFC 9112 section 6.3: a coding other than chunked last leaves the end unknown.
      {"identity", post, "Transfer-Encoding: identity\r\n", 400},
      {"gzip", post, "Transfer-Encoding: gzip\r\n", 400},
      {"chunked then identity", post, "Transfer-Encoding: chunked, identity\r\n", 400},
      {"xchunked", post, "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked twice", post, "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"an empty coding list", post, "Transfer-Encoding: ,\r\n", 400},
      {"a length beside identity", post, "Transfer-Encoding: identity\r\nContent-Length: 0\r\n",
       400},
      {"chunked in HTTP/1.0", "POST /api/rpc HTTP/1.0\r\n" + host_line() + bearer(bridge_->token()),
       "Transfer-Encoding: chunked\r\n", 400},
      // A coding the bridge does not know before chunked: the end is known, the coding is not.
      {"gzip then chunked", post, "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip and chunked in two fields", post,
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    const Exchange exchange =
        send_and_read(bridge_->port(), c.head + c.framing + "\r\n" + smuggled(c.name));
    EXPECT_EQ(exchange.first.status, c.status) << c.name << ": " << exchange.first.head;
    EXPECT_NE(exchange.first.head.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(exchange.closed) << c.name;
    EXPECT_EQ(exchange.after_first, "") << c.name;
  }

  // A body sent with a request that reads none (a file of the page, a missing one): answered,
  // and the connection ends there.
  struct BodyCase {
    std::string name;
    std::string head;
    int status;
  };
  const BodyCase body_cases[] = {{"a page file", get_page, 200},
                                 {"a missing file", get_missing, 404}};
  for (const BodyCase& c : body_cases) {
    for (const bool chunked : {false, true}) {
      const std::string name = c.name + (chunked ? ", chunked" : ", with a length");
      const std::string inner = smuggled(name);
      std::string request = c.head;
      if (chunked) {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", inner.size());
        request += std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
      } else {
        request += "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
      }
      const Exchange exchange = send_and_read(bridge_->port(), request);
      EXPECT_EQ(exchange.first.status, c.status) << name;
      EXPECT_NE(exchange.first.head.find("Connection: close"), std::string::npos) << name;
      EXPECT_TRUE(exchange.closed) << name;
      EXPECT_EQ(exchange.after_first, "") << name;
    }
  }

  // Not one of them ran; the same call sent as a request of its own is stored.
  EXPECT_EQ(memories(), "[]");
  const Exchange direct = send_and_read(bridge_->port(), smuggled("the client itself"));
  EXPECT_EQ(direct.first.status, 200) << direct.first.body;
  const std::string stored = memories();
  EXPECT_NE(stored.find("smuggled by the client itself"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("smuggled by "), stored.rfind("smuggled by ")) << stored;
}

INSTANTIATE_TEST_SUITE_P(Programs, BridgeFramingTest,
                         ::testing::Values(std::string(TAVRIX_BRIDGE),
                                           std::string(TAVRIX_BRIDGE_TEST)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == TAVRIX_BRIDGE ? std::string("Shipped")
                                                              : std::string("TestBuild");
                         });

}  // namespace
}  // namespace tavrix::bridge::testing
