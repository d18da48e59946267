/*
 * Runs the bridge's HTTP server inside the test process on a loopback port and talks to it over
 * real sockets, with a fake runner in place of the core. A request passes the server's checks and
 * the dispatcher before it reaches the runner, whose run count shows whether a refused request got
 * that far. Events travel the other way, from the runner or a direct emit through the server to
 * the open streams. The fixture starts a server with default options; a test that needs others
 * stops it and starts a new one, which changes the port. The call ticket and the event hub are
 * also tested alone.
 */
#include "bridge_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge_client.hpp"
#include "browser_page.hpp"
#include "call_ticket.hpp"
#include "event_hub.hpp"
#include "page_assets.hpp"
#include "rpc_request.hpp"

namespace tavrix::bridge {
namespace {

using testing::bearer;
using testing::http_exchange;
using testing::rpc_request;

// The fixture gives this token to each server it starts, so near misses such as a changed last
// character can be written out against it.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Stands in for the core: list_tasks answers a fixed array, clear_history fails, list_models
// blocks until released.
class FakeRunner final : public desktop::CommandRunner {
 public:
  desktop::CommandAnswer run(desktop::Command command, const desktop::CommandArgs& /*args*/,
                             desktop::EventSink& events) override {
    // Counted before the command is looked at, so a call that blocks in ListModels is already
    // visible to a test that polls the count.
    ++runs;
    switch (command) {
      case desktop::Command::ClearHistory:
        // The error string becomes the `error` text of a 400 answer; the success strings below are
        // JSON already and are sent as the body unchanged.
        return std::unexpected(std::string("SQLite error: disk I/O error"));
      case desktop::Command::DownloadModel:
        // Emitted before the call returns, so this event is on its way before the caller has its
        // answer. 512 of 2048 bytes is the 25.0 percent that the event test expects.
        desktop::emit_download_progress(events, "m1", 512, 2048);
        return std::string(R"("/models/vault/m1.tvm")");
      case desktop::Command::ListModels: {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so a release() that comes before the call is
        // not lost. The flag is never reset: once released, later ListModels calls return at once.
        released_.wait(lock, [this] { return released; });
        return std::string("[]");
      }
      default:
        return std::string(R"([{"id":"t1"}])");
    }
  }

  void release() {
    const std::lock_guard lock(mutex_);
    released = true;
    released_.notify_all();
  }

  // Atomic because the server's threads raise it while the test thread reads it, in one test in a
  // polling loop during a call.
  std::atomic<int> runs = 0;

 private:
  std::mutex mutex_;  // guards released
  // The trailing underscore marks the condition variable; the plain name below is the flag it
  // signals.
  std::condition_variable released_;
  bool released = false;
};

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    // Released first, so that a ListModels call left blocked by a test that failed early cannot
    // hold up the stop.
    runner_->release();
    // The pointer is null when the first start failed. Several tests have already stopped the
    // server themselves, so stop() must bear being called twice.
    if (server_) server_->stop();
  }

  // Overwrites any token in the options. A failed assertion here returns from this method only,
  // not from the test, and leaves server_ and port_ as they were. A test that calls it again stops
  // the old server first and must build its addresses from the new port_ afterwards.
  void start(BridgeOptions options) {
    options.token = std::string(kToken);
    auto server = BridgeServer::start(dispatcher_, std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  // Sends no token unless the caller passes one. `extra` holds whole header lines, each with its
  // line ending, as bearer() returns them.
  testing::RawResponse rpc(std::string_view body, std::string_view extra = {}) {
    return http_exchange(port_, rpc_request(port_, body, extra));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // server goes before the dispatcher it was given, and the dispatcher before this reference to
  // the runner.
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  desktop::CommandDispatcher dispatcher_{runner_};
  std::unique_ptr<BridgeServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(BridgeServerTest, AnswersCommandsRejectionsAndUnknownNames) {
  auto ok = rpc(R"({"cmd":"list_tasks","args":{}})", bearer(kToken));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"([{"id":"t1"}])");
  EXPECT_NE(ok.head.find("Content-Type: application/json"), std::string::npos);

  // No args, or null args, mean no arguments.
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks"})", bearer(kToken)).status, 200);
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks","args":null})", bearer(kToken)).status, 200);

  auto rejected = rpc(R"({"cmd":"clear_history","args":{}})", bearer(kToken));
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(rejected.body, R"({"error":"SQLite error: disk I/O error"})");

  auto bad_args = rpc(R"({"cmd":"list_memories","args":{"limit":"40"}})", bearer(kToken));
  EXPECT_EQ(bad_args.status, 400);
  EXPECT_EQ(bad_args.body,
            R"({"error":"invalid args `limit` for command `list_memories`: invalid type: string )"
            R"(\"40\", expected u64"})");

  // Command names are matched exactly: a hyphen in place of the underscore makes the name unknown.
  auto unknown = rpc(R"({"cmd":"get-snapshot","args":{}})", bearer(kToken));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"command get-snapshot not found"})");
  // Three list_tasks calls and the failing clear_history make 4. The bad argument and the unknown
  // name were refused before the runner was reached.
  EXPECT_EQ(runner_->runs, 4);
}

TEST_F(BridgeServerTest, MalformedBodiesGetAClearText) {
  // The last case matters most: a parser that let the later of two equal keys win would run
  // clear_history for a body that seems to ask for list_tasks.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid request body: invalid JSON"},
      {"{", "invalid request body: invalid JSON"},
      {"[]", "invalid request body: expected an object"},
      {R"({"cmd":5})", "invalid request body: `cmd` must be a string"},
      {R"({"args":{}})", "invalid request body: `cmd` must be a string"},
      {R"({"cmd":"list_tasks","args":[]})", "invalid request body: `args` must be an object"},
      {R"({"cmd":"list_tasks","cmd":"clear_history"})", "invalid request body: duplicate field"},
  };
  for (const auto& [body, start] : cases) {
    auto response = rpc(body, bearer(kToken));
    EXPECT_EQ(response.status, 400) << body;
    // Compared by its beginning, because the text may go on with details of what was wrong.
    EXPECT_TRUE(response.body.starts_with(R"({"error":")" + start)) << response.body;
  }
  EXPECT_EQ(runner_->runs, 0);
}

TEST_F(BridgeServerTest, RefusesRequestsWithoutTokenOrFromForeignHostsAndOrigins) {
  const std::string body = R"({"cmd":"list_tasks","args":{}})";
  const std::string origin = "Origin: http://" + host() + "\r\n";
  // The heads are written out in full because rpc_request() puts in a correct Host of its own,
  // which would spoil the rows that test a wrong or absent one.
  struct Case {
    std::string head;  // request line and headers, without the final blank line
    int status;
  };
  const std::string post = "POST /api/rpc HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
  const std::string own_host = "Host: " + host() + "\r\n";
  // The 401 rows have the right Host and no valid token: the last character changed, one character
  // too many, no space after the scheme, another scheme or none. The 403 rows all carry the right
  // token, so only the Host or the Origin can be the reason.
  const Case cases[] = {
      {post + own_host, 401},
      {post + own_host + bearer("0123456789abcdef0123456789abcdee"), 401},
      {post + own_host + bearer(std::string(kToken) + "0"), 401},
      {post + own_host + "Authorization: Bearer" + std::string(kToken) + "\r\n", 401},
      {post + own_host + "Authorization: Basic " + std::string(kToken) + "\r\n", 401},
      {post + own_host + "Authorization: " + std::string(kToken) + "\r\n", 401},
      // No cookie stands for the token, not even one that holds it.
      {post + own_host + "Cookie: tavrix_bridge_token=" + std::string(kToken) + "\r\n", 401},
      {post + own_host + "Cookie: token=" + std::string(kToken) + "\r\n", 401},
      {post + "Host: localhost:" + std::to_string(port_) + "\r\n" + bearer(kToken), 403},
      {post + "Host: evil.example\r\n" + bearer(kToken), 403},
      {post + bearer(kToken), 403},  // no Host at all
      {post + own_host + bearer(kToken) + "Origin: http://evil.example\r\n", 403},
      {post + own_host + bearer(kToken) + "Origin: null\r\n", 403},
      {post + own_host + bearer(kToken) + "Origin: http://localhost:" + std::to_string(port_) +
           "\r\n",
       403},
      // Accepted forms: the bearer token (its scheme in any case), with or without the own
      // origin.
      {post + own_host + bearer(kToken) + origin, 200},
      {post + own_host + "Authorization: bearer " + std::string(kToken) + "\r\n", 200},
      {post + own_host + "Authorization: BEARER  " + std::string(kToken) + "\r\n", 200},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    auto response = http_exchange(port_, c.head + "\r\n" + body);
    EXPECT_EQ(response.status, c.status) << c.head;
    if (c.status == 200) ++accepted;
  }
  // The three accepted rows ran one command each. A refused row that still ran its command would
  // make this count larger, even with the right status.
  EXPECT_EQ(runner_->runs, accepted);
}

TEST_F(BridgeServerTest, TheTokenTravelsInTheAddressFragmentAndNoCookieIsSet) {
  // The fragment never goes to a server, this one's or any other.
  EXPECT_EQ(server_->url(), "http://" + host() + "/#token=" + std::string(kToken));
  // A token in the query (where an older address had it) is no credential and sets nothing.
  for (const std::string& target : {"/?token=" + std::string(kToken), std::string("/")}) {
    const auto visit = http_exchange(
        port_, "GET " + target + " HTTP/1.1\r\nConnection: close\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(visit.status, 404) << target;  // no page in this build
    EXPECT_EQ(visit.head.find("Set-Cookie"), std::string::npos) << visit.head;
  }
}

// A file that cannot be opened gives an empty string and no error, so the callers also check the
// status or search the content. Binary mode keeps the bytes as they are on disk.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(TAVRIX_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BridgeServerTest, ServesThePageWithoutTheTokenAndItsCallsOnlyWithIt) {
  server_->stop();
  BridgeOptions options;
  options.assets = &browser_page_asset;
  start(std::move(options));
  const auto get = [this](std::string_view path, std::string_view extra = {}) {
    return http_exchange(port_, "GET " + std::string(path) +
                                    " HTTP/1.1\r\nConnection: close\r\nHost: " + host() + "\r\n" +
                                    std::string(extra) + "\r\n");
  };

  // A browser opens the page before the page can send the token: its files are open to a
  // request of the own host (they hold nothing secret); the calls and the events are not.
  for (const std::string_view path : {"/", "/index.html", "/app.js", "/shell-standin.js"}) {
    EXPECT_EQ(get(path).status, 200) << path;
    // get() has already written the correct Host, so this request carries two of them. One
    // matching value is not enough.
    EXPECT_EQ(get(path, "Host: localhost\r\n").status, 403) << path;
    // The address is the server's own but the port is not, and an origin includes the port.
    EXPECT_EQ(get(path, "Origin: http://127.0.0.1:1\r\n").status, 403) << path;
  }
  EXPECT_EQ(get("/api/events").status, 401);
  EXPECT_EQ(http_exchange(port_, rpc_request(port_, R"({"cmd":"list_tasks","args":{}})")).status,
            401);
  EXPECT_EQ(runner_->runs, 0);

  const auto page = get("/");
  ASSERT_EQ(page.status, 200);
  // Refusals and command answers forbid framing too.
  const auto refused = get("/api/events");
  EXPECT_NE(refused.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << refused.head;
  EXPECT_NE(refused.head.find("Content-Security-Policy: frame-ancestors 'none'\r\n"),
            std::string::npos)
      << refused.head;
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The page's own policy, and no frame of another page may show it.
  EXPECT_NE(
      page.head.find("Content-Security-Policy: " + std::string(desktop::kContentSecurityPolicy) +
                     "; frame-ancestors 'none'\r\n"),
      std::string::npos)
      << page.head;
  EXPECT_NE(page.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page.head;
  // The second search starts one character after the first match, so it finds nothing when the
  // header occurs once. Browsers apply every policy they receive, and a second one could only
  // narrow the first.
  EXPECT_EQ(
      page.head.find("Content-Security-Policy", page.head.find("Content-Security-Policy") + 1),
      std::string::npos)
      << "one policy only: " << page.head;
  EXPECT_EQ(page.head.find("Access-Control-"), std::string::npos) << page.head;
  // The page as written, with the stand-in loaded before the page's own script.
  std::string expected = source_file("index.html");
  const std::size_t script = expected.find("<script type=\"module\" src=\"app.js\">");
  ASSERT_NE(script, std::string::npos);
  expected.insert(script, "<script src=\"/shell-standin.js\"></script>\n  ");
  EXPECT_EQ(page.body, expected);
  EXPECT_EQ(get("/index.html").body, expected);

  // Every other file of the page as written: its style and each of its script modules, with the
  // type a browser insists on before it runs a module.
  std::size_t served = 0;
  // The folder itself is the list, so a file added to the page but not to the server's assets
  // fails here without a change to the test.
  for (const auto& entry : std::filesystem::directory_iterator(TAVRIX_UI_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name == "index.html") continue;
    const auto file = get("/" + name);
    EXPECT_EQ(file.status, 200) << name;
    EXPECT_EQ(file.body, source_file(name)) << name;
    // Any name that does not end in .js is expected to be a style sheet, so a file of a third kind
    // in the folder needs a case here.
    const std::string type = name.ends_with(".js") ? "text/javascript" : "text/css";
    EXPECT_NE(file.head.find("Content-Type: " + type + "; charset=utf-8\r\n"), std::string::npos)
        << name;
    EXPECT_NE(file.head.find("Content-Security-Policy: "), std::string::npos) << name;
    served += 1;
  }
  EXPECT_GT(served, 2U);  // style.css, app.js and its modules
  const auto standin = get("/shell-standin.js");
  EXPECT_EQ(standin.status, 200);
  EXPECT_NE(standin.body.find("__TAVRIX__"), std::string::npos);
  // Paths are matched whole: a trailing slash, a parent step or a shortened name finds no asset.
  for (const std::string_view path : {"/missing.js", "/app.js/", "/../ui/app.js", "/index.htm"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

TEST_F(BridgeServerTest, BodiesBeyondTheCapGet413AndRunNothing) {
  server_->stop();
  BridgeOptions options;
  options.max_body_bytes = 1024;
  start(std::move(options));

  const std::string head = R"({"cmd":"list_tasks","args":{},"pad":")";
  // The 2 leaves room for the closing quote and brace. The head has 37 characters, so 985 of
  // padding give 37 + 985 + 2 = 1024, exactly the cap.
  const std::string fits = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 1024U);
  EXPECT_EQ(rpc(fits, bearer(kToken)).status, 200);
  // A space after the object is still valid JSON, so the one byte over the cap is the only reason
  // to refuse.
  EXPECT_EQ(rpc(fits + " ", bearer(kToken)).status, 413);

  // Announced but never sent: refused from the header alone.
  const std::string announced = "POST /api/rpc HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                bearer(kToken) + "Content-Length: 1025\r\n\r\n";
  EXPECT_EQ(http_exchange(port_, announced).status, 413);
  // This number does not fit in 64 bits. It has to count as too large, not wrap around to a small
  // length or pass for a missing one.
  EXPECT_EQ(
      http_exchange(port_, "POST /api/rpc HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer(kToken) +
                               "Content-Length: 99999999999999999999999\r\n\r\n")
          .status,
      413);
  // Lengths that contradict each other make the request malformed, whatever their size.
  for (const std::string lengths :
       {"Content-Length: 2\r\nContent-Length: 3\r\n", "Content-Length: 2, 3\r\n",
        "Content-Length: 2\r\nContent-Length: 99999999999999999999999\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"}) {
    const auto refused = http_exchange(port_, "POST /api/rpc HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                                  bearer(kToken) + lengths + "\r\n{}");
    EXPECT_EQ(refused.status, 400) << lengths;
    EXPECT_EQ(refused.body, R"({"error":"invalid request"})") << lengths;
  }

  // A chunked body is capped while it is read.
  const std::string chunk(800, 'x');
  std::string chunked = "POST /api/rpc HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer(kToken) +
                        "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 320 is 800 bytes. The first chunk is under the cap of 1024 and
  // the second brings the total to 1600, so no single size announces the excess.
  for (int i = 0; i < 2; ++i) chunked += "320\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(http_exchange(port_, chunked).status, 413);
  // Only the body of exactly 1024 bytes ran a command.
  EXPECT_EQ(runner_->runs, 1);
}

TEST_F(BridgeServerTest, EventsReachEveryConnectedClientInOrder) {
  testing::EventStream first(port_, kToken);
  testing::EventStream second(port_, kToken);
  ASSERT_TRUE(first.wait_for(": connected"));
  ASSERT_TRUE(second.wait_for(": connected"));

  auto download = rpc(R"({"cmd":"download_model","args":{"modelId":"m1"}})", bearer(kToken));
  EXPECT_EQ(download.status, 200);
  // Sent after the download has been answered, and so after its progress event, which fixes the
  // order that each stream must show.
  desktop::emit_chat_token(*server_->events(), "a \"quoted\"\nline");

  const std::string progress =
      "event: model-download-progress\ndata: "
      R"({"model_id":"m1","downloaded_bytes":512,"total_bytes":2048,"percent":25.0})"
      "\n\n";
  // The payload is JSON, so the line break inside the text is written as a backslash and an n. A
  // raw one would end the data line and cut the event short.
  const std::string token = "event: chat-token\ndata: \"a \\\"quoted\\\"\\nline\"\n\n";
  for (testing::EventStream* stream : {&first, &second}) {
    ASSERT_TRUE(stream->wait_for(token)) << stream->data();
    const std::string data = stream->data();
    // A missing progress event fails too: find() then returns npos, the largest value, which is
    // not less than any position.
    EXPECT_LT(data.find(progress), data.find(token));
  }

  // Without the token there is no stream.
  auto refused = http_exchange(
      port_, "GET /api/events HTTP/1.1\r\nConnection: close\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(refused.status, 401);

  // Stopping ends the streams.
  server_->stop();
  EXPECT_TRUE(first.wait_end());
  EXPECT_TRUE(second.wait_end());
}

TEST_F(BridgeServerTest, AStopAnswersARunningCallWithItsOwnAnswerAndRunsNothingAfter) {
  std::thread caller([this] {
    auto response = rpc(R"({"cmd":"list_models","args":{}})", bearer(kToken));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
  });
  while (runner_->runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A connection open before the stop, whose call comes after it.
  const int late = testing::connect_loopback(port_);
  // Has to return while the ListModels call is still blocked, since the release comes only
  // afterwards.
  server_->begin_stop();
  testing::send_all(late, rpc_request(port_, R"({"cmd":"list_tasks","args":{}})", bearer(kToken)));
  // The running call ends and is answered with what it answered, not "stopping".
  runner_->release();
  caller.join();
  server_->stop();
  const auto refused = testing::read_until_closed(late, std::chrono::seconds(5));
  ::close(late);
  // Closed unanswered, or answered "stopping": either way the call did not run.
  EXPECT_TRUE(refused.closed);
  // Which of the two happens depends on how far the server had got with the idle connection when
  // the stop began.
  EXPECT_TRUE(refused.received.empty() || testing::parse_response(refused.received).body ==
                                              R"({"error":"tavrix-bridge is stopping"})")
      << refused.received;
  EXPECT_EQ(runner_->runs, 1);
}

TEST(CallTicketTest, ACallIsEitherDispatchedOrWithdrawnNeverBoth) {
  CallTicket dispatched;
  EXPECT_TRUE(dispatched.dispatch());
  EXPECT_FALSE(dispatched.withdraw());
  EXPECT_FALSE(dispatched.withdrawn());
  CallTicket withdrawn;
  EXPECT_TRUE(withdrawn.withdraw());
  EXPECT_FALSE(withdrawn.dispatch());
  EXPECT_TRUE(withdrawn.withdrawn());
  // Raced from two threads, exactly one side wins, every time.
  for (int i = 0; i < 200; ++i) {
    // A ticket is decided once and stays so, hence a new one for each round. Many rounds give the
    // two threads a chance to meet in either order.
    CallTicket ticket;
    std::atomic<int> winners = 0;
    std::thread stop([&] { winners += ticket.withdraw() ? 1 : 0; });
    winners += ticket.dispatch() ? 1 : 0;
    stop.join();
    // Read after the join, when both sides have added their result: 0 would be a call that nobody
    // took, 2 one that was both run and withdrawn.
    EXPECT_EQ(winners, 1);
  }
}

TEST_F(BridgeServerTest, AnHttp10ClientGetsAnUnchunkedStreamEndedByTheClose) {
  const int fd = testing::connect_loopback(port_);
  testing::send_all(
      fd, "GET /api/events HTTP/1.0\r\nHost: " + host() + "\r\n" + bearer(kToken) + "\r\n");
  std::string data = testing::read_until(fd, ": connected\n\n", std::chrono::seconds(10));
  const std::size_t head_end = data.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << data;
  const std::string head = data.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  // HTTP/1.0 has no chunked coding, so the client can tell the end of the stream only by the close
  // that the Connection header announces.
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // The stream's bytes as they stand, no chunk sizes around them.
  EXPECT_EQ(data.substr(head_end + 4), ": connected\n\n");

  desktop::emit_chat_token(*server_->events(), "one");
  // Appended to what was read before, so the check below also shows that nothing stands between
  // the greeting and the first event.
  data += testing::read_until(fd, "data: \"one\"\n\n", std::chrono::seconds(10));
  EXPECT_NE(data.find(": connected\n\nevent: chat-token\ndata: \"one\"\n\n"), std::string::npos)
      << data;

  // The stop ends the stream with the connection, and nothing more is written.
  server_->stop();
  const auto rest = testing::read_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(rest.closed);
  // Even the closing chunk of size 0 that ends a chunked stream would be wrong here, as this
  // client would take it for data.
  EXPECT_EQ(rest.received, "");
}

TEST_F(BridgeServerTest, AnExceptionWhileServingEndsThatConnectionOnly) {
  server_->stop();
  BridgeOptions options;
  options.assets = [](std::string_view path) -> std::optional<StaticAsset> {
    // One path throws while its request is being served; every other path gets a small file, which
    // shows that the server still works.
    if (path == "/exhausted.js") throw std::bad_alloc();
    return StaticAsset{"text/plain", "fine", {}};
  };
  start(std::move(options));
  // Opened before the failures, so the last check shows that a connection already in use survives
  // them.
  testing::EventStream stream(port_, kToken);
  ASSERT_TRUE(stream.wait_for(": connected"));
  const auto get = [this](std::string_view path) {
    return http_exchange(port_, "GET " + std::string(path) +
                                    " HTTP/1.1\r\nConnection: close\r\nHost: " + host() + "\r\n" +
                                    bearer(kToken) + "\r\n");
  };
  // Repeated with a good request in between, so a server that survives only the first exception
  // does not pass.
  for (int i = 0; i < 3; ++i) {
    const auto failed = get("/exhausted.js");
    EXPECT_EQ(failed.status, 0);  // closed without an answer
    EXPECT_EQ(failed.head, "");
    EXPECT_EQ(get("/fine.txt").body, "fine");
  }
  EXPECT_EQ(rpc(R"({"cmd":"list_tasks","args":{}})", bearer(kToken)).status, 200);
  desktop::emit_chat_token(*server_->events(), "still here");
  EXPECT_TRUE(stream.wait_for("data: \"still here\""));
}

TEST_F(BridgeServerTest, ASecondServerCannotShareThePort) {
  BridgeOptions options;
  options.port = port_;
  // The fixture's server already holds this port. The failure comes back as an error value, and no
  // second server exists that would have to be stopped.
  auto second = BridgeServer::start(dispatcher_, std::move(options));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("could not listen on 127.0.0.1:" +
                                                   std::to_string(port_)))
      << second.error().message();
}

TEST(EventHubTest, SlowClientKeepsTheNewestEvents) {
  EventHub hub(3);
  auto client = hub.connect();
  // With room for 3 events, the deliveries 0 to 4 push out 0 and 1, the oldest, and leave 2, 3 and
  // 4 in order. A client that does not read cannot make the queue grow further.
  for (int i = 0; i < 5; ++i) hub.deliver({"chat-token", std::to_string(i)});
  const auto events = client->take();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events.front().payload, "2");
  EXPECT_EQ(events.back().payload, "4");
  hub.disconnect(client);
  hub.deliver({"chat-token", "lost"});
  // Empty for two reasons that both have to hold: the first take() emptied the queue, and an event
  // delivered after the disconnect no longer reaches this client.
  EXPECT_TRUE(client->take().empty());
  EXPECT_EQ(hub.client_count(), 0U);
}

}  // namespace
}  // namespace tavrix::bridge
