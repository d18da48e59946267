/*
 * Drives the HTTP client against servers running inside the test process and checks what arrives
 * at each side. LoopbackServer offers fixed routes, some of which stall, trickle or never end, so
 * that caps, time-outs and cancellation can be tried without a network. Handlers run on server
 * threads, so what they record is shared with the test under a mutex. Where exact bytes or the
 * number of arrived requests matter, a raw server is used instead. The last test forks a child
 * into a private network namespace, because the rule it checks concerns a non-loopback address.
 */
#include "tavrix/base/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/raw_http_server.hpp"

namespace tavrix::base {
namespace {

using namespace std::chrono_literals;

// One hundred bytes in which the digit at position i is i % 10, so the expected result of a range
// can be read off its positions.
const std::string kDigits = [] {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "0123456789";
  return text;
}();

// The routes the tests use, on a loopback cpp-httplib server. Handlers that stall wait until the
// test ends (or a few seconds at most).
class LoopbackServer {
 public:
  // What the last POST delivered, kept as plain copies because the request object is gone once its
  // handler returns.
  struct Received {
    std::string body;
    std::string content_type;
  };

  [[nodiscard]] std::string url(const std::string& path) const { return http_.url(path); }
  [[nodiscard]] int port() const { return http_.port(); }

  // Returns a copy made under the lock, since a handler thread may replace the record at any time.
  Received last_post() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int stall_requests() {
    std::lock_guard lock(mutex_);
    return stall_requests_;
  }
  // The predicate also covers a request that came in before the wait began. The wait gives up
  // after 10 seconds without reporting it, so a test must not take its return as proof that a
  // request arrived.
  void wait_for_stall_request() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return stall_requests_ > 0; });
  }

 private:
  // Returns true when the test has ended.
  bool stall(std::chrono::milliseconds limit) { return http_.stall(limit); }
  // A stall of zero length returns at once and so serves as a poll of the same end-of-test signal.
  bool released() { return http_.stall(0ms); }

  // Runs while http_ is being constructed, the last member to be initialised, so the handlers may
  // capture this and use the other fields.
  void add_routes(httplib::Server& server) {
    server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Mixed-Case", "Yes");
      // Joins both request headers into one body, so a single comparison covers what the client
      // sent.
      res.set_content(req.get_header_value("X-Probe") + "|" + req.get_header_value("User-Agent"),
                      "text/plain");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server.Post("/capture", [this](const httplib::Request& req, httplib::Response& res) {
      // The record is complete before the answer goes out, so a test that has its response can
      // read last_post without waiting.
      std::lock_guard lock(mutex_);
      received_ = {req.body, req.get_header_value("Content-Type")};
      res.set_content("ok", "text/plain");
    });
    server.Get("/digits", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kDigits, "text/plain");
    });
    // Counts down: /redirect/3 leads to 2, 1 and then 0, which is three redirects before "landed".
    // Each hop also sends an X-Final header and the redirects carry a body, so anything that leaks
    // from an intermediate response becomes visible.
    server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      res.set_header("X-Final", left == 0 ? "yes" : "no");
      if (left == 0) {
        res.set_content("landed", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(left - 1));
        res.set_content("redirect body", "text/plain");
      }
    });
    // The first request is ordinary HTTP and only the redirect leaves the allowed schemes, so a
    // check of the original URL alone would miss it.
    server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      // Five separate writes with short pauses make several deliveries likely, but the transport
      // may still merge them.
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 5; ++i) {
          const std::string piece = "c" + std::to_string(i);
          sink.write(piece.data(), piece.size());
          std::this_thread::sleep_for(5ms);
        }
        sink.done();
        return true;
      });
    });
    // Never ends on its own: 4 KiB pieces until the client goes away.
    server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        const std::string piece(4096, 'e');
        // The write fails once the client has gone, and the released check lets the server shut
        // down even if the client has not.
        while (!released() && sink.write(piece.data(), piece.size()))
          std::this_thread::sleep_for(1ms);
        // Returning false breaks the response off, so the client never sees a proper end of the
        // body.
        return false;
      });
    });
    // Announces 10 MiB, sends a few bytes, then stalls.
    server.Get("/big-announced", [this](const httplib::Request&, httplib::Response& res) {
      // The length becomes the Content-Length header, so the client knows about the 10 MiB before
      // any of the body arrives.
      res.set_content_provider(10 * 1024 * 1024, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 // Five seconds is longer than the 4-second read time-out used
                                 // with this route. A client that waited for the body would report
                                 // Timeout instead of TooLarge.
                                 stall(5s);
                                 return false;
                               });
    });
    // Sends the head and a first piece, then nothing.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      {
        // The lock covers only the counter and is released before the notification, so the woken
        // thread can take it right away.
        std::lock_guard lock(mutex_);
        ++stall_requests_;
      }
      changed_.notify_all();
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        // Ends early when the test does, so the server can stop without waiting out the full
        // limit.
        stall(5s);
        return false;
      });
    });
    // One byte every 20 ms: never idle, never finished.
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // The stall doubles as the pause between bytes: it returns false after 20 ms of a running
        // test and true once the test is over, which ends the loop.
        while (!stall(20ms) && sink.write("t", 1)) {
        }
        return false;
      });
    });
  }

  std::mutex mutex_;  // guards received_ and stall_requests_
  // Signalled after stall_requests_ grows; waiters use it together with mutex_.
  std::condition_variable changed_;
  Received received_;
  int stall_requests_ = 0;
  // Last: it serves once the fields above exist, and has stopped before they go.
  testing::LoopbackHttpServer http_{[this](httplib::Server& server) { add_routes(server); }};
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Each test gets a new server, so counters and recorded posts start out empty.
  LoopbackServer server_;
};

TEST_F(HttpClientTest, GetSendsHeadersAndReturnsStatusBodyAndLowerCasedHeaders) {
  const HttpClient client({.user_agent = "tavrix-test/1"});
  const auto r = client.get(server_.url("/echo"), {{"X-Probe", "value 1"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "value 1|tavrix-test/1");
  // Without a redirect the effective URL is the one that was asked for.
  EXPECT_EQ(r->effective_url, server_.url("/echo"));
  // Searches the raw list to show that names are stored in lower case while values keep theirs;
  // the lookup that follows accepts any case.
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(),
                      std::pair<std::string, std::string>("x-mixed-case", "Yes")),
            r->headers.end());
  EXPECT_EQ(r->header("X-MIXED-CASE"), "Yes");
  EXPECT_EQ(r->content_length(), r->body.size());
  EXPECT_FALSE(r->header("x-absent"));
}

TEST_F(HttpClientTest, LoopbackRequestsBypassAProxyFromTheEnvironment) {
  // A proxy on a port where nothing listens: were it used, the request would fail.
  const char* saved = std::getenv("http_proxy");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // changed.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Both the construction and the request happen while the variable is set, so it makes no
  // difference which of the two reads the environment.
  const HttpClient client;
  const auto r = client.get(server_.url("/echo"), {{"X-Probe", "direct"}});
  // The environment belongs to the whole process, so it is put back before the first assertion can
  // leave the test.
  if (saved != nullptr) {
    ::setenv("http_proxy", previous.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  const HttpClient client;
  // A completed exchange counts as success whatever its status, so callers have to look at the
  // status themselves. 204 is included as an answer that has no body.
  for (const long status : {204L, 404L, 416L, 500L, 503L}) {
    SCOPED_TRACE(status);
    const auto r = client.get(server_.url("/status/" + std::to_string(status)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HttpClientTest, PostBodiesAndContentTypesReachTheServer) {
  const HttpClient client;
  struct Case {
    const char* name;
    // A function rather than a ready result, so that each request runs inside the loop, under its
    // own trace and just before the server's record is read.
    std::function<Result<HttpResponse>()> send;
    std::string body;
    std::string content_type;
  };
  // The lambdas in the table capture this by reference, so it has to be declared before them and
  // outlive them.
  const std::string url = server_.url("/capture");
  // In the form case the "&" and "=" inside a value are escaped, while those between fields stay,
  // so "a b&c=d" remains one value. The caller's lower-case "content-type" must replace the
  // default, not be sent beside it.
  const Case cases[] = {
      {"json", [&] { return client.post_json(url, R"({"a":1})"); }, R"({"a":1})",
       "application/json"},
      {"form",
       [&] {
         return client.post_form(url, {{"q", "a b&c=d"}, {"k", "\xC3\xBC"}});
       },
       "q=a+b%26c%3Dd&k=%C3%BC", "application/x-www-form-urlencoded"},
      {"caller's content type wins",
       [&] {
         return client.post_json(url, "[]", {{"content-type", "application/vnd.x+json"}});
       },
       "[]", "application/vnd.x+json"},
      {"large body",
       [&] {
         return client.send({.method = HttpMethod::Post,
                             .url = url,
                             .headers = {{"Content-Type", "text/plain"}},
                             .body = std::string(2 * 1024 * 1024, 'p')});
       },
       std::string(2 * 1024 * 1024, 'p'), "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.send();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    const auto got = server_.last_post();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MiB.
    EXPECT_TRUE(got.body == c.body);
    EXPECT_EQ(got.content_type, c.content_type);
  }
}

TEST_F(HttpClientTest, RangeRequestsGetTheAskedBytes) {
  const HttpClient client;
  struct Case {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
    std::string body;
  };
  // Both ends are inclusive: 10 to 19 is ten bytes, and 0 to 0 is one byte, which also shows that
  // a first position of 0 counts as a range. Without a last position the range runs to the end,
  // here 100 - 95 = 5 bytes.
  const Case cases[] = {{10, 19, "0123456789"}, {95, std::nullopt, "56789"}, {0, 0, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto r =
        client.send({.url = server_.url("/digits"), .range_first = c.first, .range_last = c.last});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // 206 shows that the server answered with a part; a 200 would mean the range never reached it.
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpClientTest, HeadReportsTheLengthWithoutABodyOrTheBodyCap) {
  const HttpClient client({.max_body_bytes = 10});  // the announced length is not a body here
  const auto r = client.head(server_.url("/digits"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The announced 100 bytes are ten times the cap and are still reported.
  EXPECT_EQ(r->content_length(), kDigits.size());
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheCap) {
  // Three is exactly what /redirect/3 needs, and /redirect/4 needs one more, so the two requests
  // sit on either side of the limit.
  const HttpClient client({.max_redirects = 3});
  const auto followed = client.get(server_.url("/redirect/3"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
  EXPECT_EQ(followed->header("x-final"), "yes");  // the final response's headers only
  EXPECT_FALSE(followed->header("location"));     // no header of a redirect leaks in
  EXPECT_EQ(followed->effective_url, server_.url("/redirect/0"));

  const auto too_many = client.get(server_.url("/redirect/4"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), ErrorKind::Http);

  // Zero means that no redirect is followed, not that there is no limit. The redirect response is
  // then an error and is not handed back as a 302.
  const auto none_allowed = HttpClient({.max_redirects = 0}).get(server_.url("/redirect/1"));
  ASSERT_FALSE(none_allowed.has_value());
  EXPECT_EQ(none_allowed.error().kind(), ErrorKind::Http);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  const HttpClient client;
  const std::string port = std::to_string(server_.port());
  // The ftp and gopher addresses use the port of the running server, so a client that did speak
  // those schemes would find something to connect to. The last entry starts as HTTP and is refused
  // when it is redirected.
  const std::vector<std::string> urls = {"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x",
                                         "gopher://127.0.0.1:" + port + "/",
                                         server_.url("/to-file")};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto r = client.get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  }
}

TEST_F(HttpClientTest, BufferedBodiesAreCapped) {
  struct Case {
    const char* path;
    std::size_t cap;
    // Empty when the request is expected to succeed with the full digits as its body.
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"/digits", 100, std::nullopt},  // exactly the cap fits
      {"/digits", 99, ErrorKind::TooLarge},
      {"/endless", 64 * 1024, ErrorKind::TooLarge},  // no length announced: stops at the cap
      // Announced beyond the cap: refused at once, not after waiting for the stalled body.
      {"/big-announced", 1024, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new client for each case, because the cap is one of the client's options. The read
    // time-out is longer than the refusals should take and shorter than the server's stall.
    const HttpClient client({.read_timeout = 4s, .max_body_bytes = c.cap});
    const auto r = client.get(server_.url(c.path));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, kDigits);
    }
  }
}

TEST_F(HttpClientTest, StreamDeliversTheHeadThenEveryPiece) {
  const HttpClient client;
  // One list for both callbacks, so the order of the head and the pieces can be checked as well as
  // their content.
  std::vector<std::string> events;
  const auto r = client.stream(
      {.url = server_.url("/chunks")},
      [&](std::string_view chunk) {
        // Makes a copy, because the view is only handed over for the duration of the call.
        events.emplace_back(chunk);
        return true;
      },
      [&](long status, const HttpHeaders& headers) {
        // The last number is 1 when headers were passed and 0 when none were, which gives "head
        // 200 1" for the expected call.
        events.push_back("head " + std::to_string(status) + " " + std::to_string(!headers.empty()));
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // A streamed body goes to the callback alone and is not collected in the response too.
  EXPECT_TRUE(r->body.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "head 200 1");
  std::string joined;
  // The pieces are joined before comparing, since a transfer may split or merge what the server
  // wrote.
  for (std::size_t i = 1; i < events.size(); ++i) joined += events[i];
  EXPECT_EQ(joined, "c0c1c2c3c4");
}

TEST_F(HttpClientTest, StreamHeadSeesTheFinalResponseAfterRedirects) {
  const HttpClient client;
  std::vector<std::pair<long, std::optional<std::string>>> heads;
  std::string body;
  const auto r = client.stream(
      {.url = server_.url("/redirect/2")},
      [&](std::string_view chunk) {
        body += chunk;
        return true;
      },
      [&](long status, const HttpHeaders& headers) {
        // Wraps the headers in a response object to reuse its case-insensitive lookup.
        heads.emplace_back(status, HttpResponse{.headers = headers}.header("x-final"));
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Two redirects and a final answer make three responses, but the head callback must run just
  // once, for the last.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].first, 200);
  EXPECT_EQ(heads[0].second, "yes");
  EXPECT_EQ(body, "landed");  // the redirects' own bodies are not passed on
}

TEST_F(HttpClientTest, ReceiversCanStopAStream) {
  const HttpClient client;
  // The counter is raised before the comparison, so the third piece yields 3 < 3 and stops the
  // stream. A final count of 3 also shows that no piece is delivered after the refusal.
  int pieces = 0;
  const auto by_chunk = client.stream({.url = server_.url("/endless")},
                                      [&](std::string_view) { return ++pieces < 3; });
  ASSERT_FALSE(by_chunk.has_value());
  EXPECT_EQ(by_chunk.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(pieces, 3);

  pieces = 0;
  // This route does send a body, so a count of zero shows that refusing the head keeps the body
  // from the receiver.
  const auto by_head = client.stream(
      {.url = server_.url("/status/404")},
      [&](std::string_view) {
        ++pieces;
        return true;
      },
      [](long status, const HttpHeaders&) { return status < 400; });
  ASSERT_FALSE(by_head.has_value());
  EXPECT_EQ(by_head.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(pieces, 0);
}

TEST_F(HttpClientTest, TimeOutsEndStalledAndEndlessTransfers) {
  struct Case {
    const char* name;
    std::string url;
    HttpClientOptions options;
    ErrorKind kind;
  };
  // In the trickle case a byte arrives about every 20 ms, well inside the 1000 ms read limit, and
  // the 300 ms total runs out first. The stalled body would otherwise last up to 5 seconds. An
  // address where nothing listens counts as Http, not as a time-out.
  const Case cases[] = {
      {"read time-out on a stalled body",
       server_.url("/stall"),
       {.read_timeout = 200ms},
       ErrorKind::Timeout},
      // Bytes keep coming, so only the whole-transfer limit can end it.
      {"total time-out on a trickle",
       server_.url("/trickle"),
       {.read_timeout = 1000ms, .total_timeout = 300ms},
       ErrorKind::Timeout},
      {"nothing listening", "http://127.0.0.1:1/", {.connect_timeout = 2000ms}, ErrorKind::Http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = HttpClient(c.options).get(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    // The message is checked as well, so that callers always have something to show or log.
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST_F(HttpClientTest, StopTokenAbortsARunningTransfer) {
  const HttpClient client;  // no time-outs: only the stop can end it
  std::stop_source stop;
  // Stays empty until the worker stores its result, so a send that never returned a value would be
  // noticed.
  std::optional<Result<HttpResponse>> result;
  std::thread worker(
      [&] { result = client.send({.url = server_.url("/stall")}, stop.get_token()); });
  // Ensures the stop meets a transfer that is under way. Without the wait it could come before the
  // request was sent and test the early exit instead.
  server_.wait_for_stall_request();
  stop.request_stop();
  // After the join the result can be read without a lock, because the worker has finished writing
  // it.
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Cancelled);

  // A token already stopped sends nothing.
  const int seen = server_.stall_requests();
  const auto early = client.send({.url = server_.url("/stall")}, stop.get_token());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server_.stall_requests(), seen);
}

// The request's own filter sees each connection's two ends before anything is sent; a refused
// connection carries no byte of the request.
TEST(HttpClientFilter, ARefusedConnectionCarriesNothing) {
  tavrix::testing::RawHttpServer server(
      [](const tavrix::testing::RawRequest&, tavrix::testing::RawConnection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
  const HttpClient client;
  // Filled by the filter, one entry for each connection it was asked about.
  std::vector<ConnectionEnds> seen;
  // Builds a new request for each attempt. The flag is captured by value because the filter runs
  // after this call has returned, while the list outlives both requests and can be captured by
  // reference.
  const auto request = [&](bool accept) {
    return HttpRequest{.method = HttpMethod::Post,
                       .url = server.url("/secret"),
                       .headers = {},
                       .body = "the user's words",
                       .accept_connection = [&seen, accept](const ConnectionEnds& ends) {
                         seen.push_back(ends);
                         return accept;
                       }};
  };

  const auto accepted = client.send(request(true));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->body, "ok");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].local_ip, "127.0.0.1");
  // The system picks the local port, so all that can be said is that it has been set.
  EXPECT_GT(seen[0].local_port, 0);
  EXPECT_EQ(seen[0].remote_ip, "127.0.0.1");
  EXPECT_EQ(seen[0].remote_port, server.port());

  const auto refused = client.send(request(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  // The exact text is compared because it names the address that was turned down, and other
  // failures share the same error kind.
  EXPECT_EQ(refused.error().message(),
            "refused the connection to 127.0.0.1:" + std::to_string(server.port()) +
                " (not the server the request is for)");
  // The second entry proves that the filter was asked again, so acceptance of the first request
  // did not carry over.
  EXPECT_EQ(seen.size(), 2U);
  // Only the accepted request ever arrived; the server saw the refused connection close empty.
  server.stop();
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(HttpClientTest, MalformedRequestsAreRefusedBeforeSending) {
  const HttpClient client;
  const std::string url = server_.url("/echo");
  // The line break in a header value would otherwise add a header of its own, and a colon in a
  // name would shift where the value begins. The other cases contradict themselves: a GET with a
  // body, a range end without a start, and a range from 9 back to 5.
  const HttpRequest cases[] = {
      {.url = ""},
      {.url = url, .headers = {{"X-Probe", "a\r\nInjected: yes"}}},
      {.url = url, .headers = {{"Bad:Name", "v"}}},
      {.url = url, .body = "body on a GET"},
      {.url = url, .range_last = 5},
      {.url = url, .range_first = 9, .range_last = 5},
  };
  for (const auto& request : cases) {
    const auto r = client.send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().message();
  }
}

TEST_F(HttpClientTest, ConcurrentCallsOnOneClientStayApart) {
  const HttpClient client;
  constexpr int kThreads = 6;
  // Sized in advance so that each thread writes to its own element; no lock is needed, and the
  // vector must not grow while they run.
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop variable changes before a thread may get to
    // read it.
    threads.emplace_back([&, i] {
      const auto r = client.get(server_.url("/echo"), {{"X-Probe", std::to_string(i)}});
      // A failed call leaves its string empty, and the comparison after the joins then fails on
      // the main thread.
      if (r) bodies[i] = r->body;
    });
  }
  for (auto& t : threads) t.join();
  // The client sends "tavrix" as its user agent when none is configured.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], std::to_string(i) + "|tavrix");
}

// A HEAD answer's Content-Length is the caller's to read, whatever it holds: libcurl alone
// would refuse the whole response for a value it cannot parse.
TEST(HttpClientHead, LengthHeaderIsHandedOverAsWritten) {
  std::string length;
  // Guards length, which the test writes and a server thread reads.
  std::mutex mutex;
  tavrix::testing::RawHttpServer server([&](const auto&, auto& connection) {
    std::lock_guard lock(mutex);
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n");
  });
  // A sign, a negative number, plain letters, and 2^64, which is one more than an unsigned 64-bit
  // integer can hold.
  for (const std::string value : {"+491400032", "-5", "abc", "18446744073709551616"}) {
    {
      // The lock has to be released before the request is made, because the handler takes the same
      // mutex and the client waits for its answer.
      std::lock_guard lock(mutex);
      length = value;
    }
    const auto r = HttpClient().head(server.url("/m"));
    ASSERT_TRUE(r.has_value()) << value << ": " << r.error().message();
    EXPECT_EQ(r->header("content-length"), value);
  }
}

// Runs `body` in a child process inside new user and network namespaces whose loopback device
// also carries kPrivateAddress: a non-loopback address that no packet can leave the namespace
// from. Returns the child's exit status; 77 when namespaces are unavailable here.
constexpr const char* kPrivateAddress = "10.77.0.1";

int run_in_private_network(const std::function<int()>& body) {
  // Working in a child leaves the test process in its own namespaces. The fork also leaves the
  // child with a single thread, which unshare requires for a new user namespace.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The new user namespace gives the child the rights it needs to create and configure a network
    // without being privileged outside. The child leaves through _exit everywhere, so the parent's
    // test framework, exit handlers and buffered output do not run a second time.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    // The structure starts zeroed and one byte less than its size is copied, so the name stays
    // terminated.
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting the interface up does not clear the others.
    // Loopback starts out down in a new network namespace.
    if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) ::_exit(77);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kPrivateAddress, &address->sin_addr);
    // The device is brought up before the alias is added; if either step fails, the caller sees
    // the same "not available" code.
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0 || ::ioctl(s, SIOCSIFADDR, &alias) != 0) ::_exit(77);
    ::close(s);
    ::_exit(body());
  }
  int status = 0;
  // A fork that failed, a wait that failed and a child killed by a signal all become -1, which
  // cannot be confused with an exit status. The body must not return 77 itself.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Checks run in the child; each failure exits with its own code.
int check_https_only_rule() {
  // Listens on all addresses, so one server and one port answer both the loopback and the private
  // address.
  tavrix::testing::RawHttpServer server(
      [](const tavrix::testing::RawRequest& request, tavrix::testing::RawConnection& connection) {
        // The redirect target comes from a request header, so each check picks its destination
        // without needing a route of its own.
        if (request.target == "/away") {
          connection.send("HTTP/1.1 302 Found\r\nLocation: " +
                          request.header("x-away").value_or("") + "\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      "0.0.0.0");
  const std::string port = std::to_string(server.port());
  const std::string local = "http://127.0.0.1:" + port + "/land";
  const std::string remote = "http://" + std::string(kPrivateAddress) + ":" + port + "/land";
  const HttpClient strict({.transport = TransportRule::HttpsOnly});
  // The message is examined too, because a failed connection could give the same error kind and
  // would wrongly pass as a refusal.
  const auto refused = [](const Result<HttpResponse>& r) {
    return !r && r.error().kind() == ErrorKind::Http &&
           r.error().message().find("refused a plain http connection") != std::string::npos;
  };

  auto plain_local = strict.get(local);
  if (!plain_local || plain_local->body != "ok") return 1;
  // Both hops stay on loopback, so the strict rule has to let the redirect through.
  auto local_redirect = strict.get("http://127.0.0.1:" + port + "/away", {{"X-Away", local}});
  if (!local_redirect || local_redirect->body != "ok") return 2;
  // Taken after the permitted requests have arrived: one direct, one redirecting and one
  // redirected. The two checks that follow may add just the single request to /away.
  const std::size_t before = server.requests().size();
  if (!refused(strict.get(remote))) return 3;
  // The first hop is allowed and the second is not, so the rule must be applied to each connection
  // and not only to the URL the caller gave.
  if (!refused(strict.get("http://127.0.0.1:" + port + "/away", {{"X-Away", remote}}))) return 4;
  // Only the redirecting request arrived: nothing was sent on a refused connection.
  if (server.requests().size() != before + 1) return 5;
  // Also serves as the control for checks 3 and 4: the private address is reachable, so those
  // failures came from the rule and not from the network.
  if (!HttpClient().get(remote)) return 6;  // the default rule allows it
  return 0;
}

TEST(HttpClientTransport, HttpsOnlyAllowsPlainHttpOnlyToLoopbackAddresses) {
  const int status = run_in_private_network(check_https_only_rule);
  // Some systems forbid unprivileged namespaces. The test is then skipped, not failed, because the
  // rule was never exercised.
  if (status == 77) GTEST_SKIP() << "no user and network namespaces here";
  EXPECT_EQ(status, 0) << "check number " << status << " failed";
}

}  // namespace
}  // namespace tavrix::base
