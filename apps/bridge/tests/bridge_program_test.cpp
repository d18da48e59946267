// The real tavrix-bridge programs as child processes in a temporary data folder.
#include <httplib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "bridge_client.hpp"
#include "bridge_process.hpp"
#include "bridge_server.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::bridge::testing {
namespace {

namespace fs = std::filesystem;

// No status at all, as when the process is still running, counts as a failure. WIFEXITED comes
// first because the exit code means something only for a process that ended by itself; a bridge
// killed by the default action of SIGTERM fails here.
bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Each test has its own temporary folder, and start() only launches the program there without
// waiting for it to be ready. A test reads the listening line before it uses port() or token(),
// and ends a running bridge with a signal and wait().
class BridgeProgramTest : public ::testing::Test {
 protected:
  // The test build with the stand-in voice, a search address that answers nothing and `extra`.
  std::unique_ptr<BridgeProcess> start(std::vector<std::string> extra = {},
                                       const std::string& program = TAVRIX_BRIDGE_TEST,
                                       std::uint16_t port = 0) {
    // Port 0 leaves the choice to the system, so bridges do not collide; the number comes back in
    // the listening line. The port-in-use test passes a number of its own.
    std::vector<std::string> args = {"--port", std::to_string(port)};
    // The shipped program has no test options, so these go to the test build alone. Whatever the
    // test adds comes last for both programs.
    if (program == TAVRIX_BRIDGE_TEST) {
      args.insert(args.end(), {"--voice-program", std::string(TAVRIX_STANDINS_DIR) + "/espeak-ng",
                               "--search-endpoint", "http://127.0.0.1:9"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<BridgeProcess>(program, args, dir_.path(),
                                           folder_environment(dir_.path()));
  }

  // Sends the token the bridge itself announced, so the listening line must have been read first.
  RawResponse rpc(const BridgeProcess& bridge, std::string_view body) {
    return http_exchange(bridge.port(), rpc_request(bridge.port(), body, bearer(bridge.token())));
  }

  tavrix::testing::TempDir dir_;
};

TEST_F(BridgeProgramTest, AnswersCommandsThroughHttpAndStopsOnSigterm) {
  auto bridge = start({}, TAVRIX_BRIDGE);
  ASSERT_TRUE(bridge->parse_listening_line()) << bridge->first_line() << bridge->all_stderr();

  auto listed = rpc(*bridge, R"({"cmd":"list_memories","args":{"limit":40}})");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
  // The core lives where TAVRIX_DATA_DIR says.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "tavrix_memory.sqlite"));

  // A refusal by the core and a refusal of the arguments both come back as 400 with an `error`
  // text, and the bridge goes on answering.
  auto rejected = rpc(*bridge, R"({"cmd":"delete_model","args":{"modelId":"nope"}})");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(rejected.body, R"({"error":"Model not found: nope"})");
  auto bad_args = rpc(*bridge, R"({"cmd":"list_memories","args":{"limit":-1}})");
  EXPECT_EQ(bad_args.status, 400);
  EXPECT_EQ(bad_args.body,
            R"({"error":"invalid args `limit` for command `list_memories`: invalid value: )"
            R"(integer `-1`, expected u64"})");

  bridge->signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
  // Exactly the one line.
  const std::string out = bridge->all_stdout();
  // Read after the exit, so the output is complete. It still holds the listening line parsed
  // above, which makes the expected count 1 and not 0.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(BridgeProgramTest, EveryStopSignalEndsTheBridgeInOrder) {
  // SIGHUP is what a closed terminal sends: it stops the bridge as SIGTERM and SIGINT do.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto bridge = start({}, TAVRIX_BRIDGE);
    ASSERT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
    // The first command builds the core, so the stop has more to end than an idle listener.
    ASSERT_EQ(rpc(*bridge, R"({"cmd":"list_tasks","args":{}})").status, 200);
    EventStream events(bridge->port(), bridge->token());
    // The signal waits until the stream is up; sent earlier, it could stop the bridge before there
    // was a stream to end.
    ASSERT_TRUE(events.wait_for(": connected"));
    bridge->signal(signal);
    const auto status = bridge->wait();
    EXPECT_TRUE(exited_cleanly(status)) << "signal " << signal << ": " << bridge->all_stderr();
    // The stop ran its course: the event stream was ended with its last chunk.
    EXPECT_TRUE(events.wait_end()) << "signal " << signal;
    // A chunked response ends with a chunk of size 0. The line break before it closes the previous
    // chunk, so a connection that was merely dropped would not match.
    EXPECT_TRUE(events.data().ends_with("\r\n0\r\n\r\n")) << "signal " << signal;
  }
}

TEST_F(BridgeProgramTest, RefusesCallsWithoutTheTokenOrFromElsewhere) {
  auto bridge = start();
  ASSERT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
  const std::uint16_t port = bridge->port();
  const std::string body = R"({"cmd":"get_snapshot","args":{}})";
  EXPECT_EQ(http_exchange(port, rpc_request(port, body)).status, 401);
  EXPECT_EQ(http_exchange(port, rpc_request(port, body, bearer(std::string(64, 'a')))).status, 401);
  std::string foreign_host = rpc_request(port, body, bearer(bridge->token()));
  foreign_host.replace(foreign_host.find("127.0.0.1:"), 9, "localhost");
  EXPECT_EQ(http_exchange(port, foreign_host).status, 403);
  EXPECT_EQ(http_exchange(
                port, rpc_request(port, body,
                                  bearer(bridge->token()) + "Origin: http://attacker.example\r\n"))
                .status,
            403);
  // Nothing ran: no core, no data folder.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  bridge->signal(SIGINT);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
}

TEST_F(BridgeProgramTest, AMaximalBodyIsReadAndALargerOneGets413) {
  auto bridge = start();
  ASSERT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
  // A body of the largest size is taken in and read (here it is no JSON, which keeps the test
  // quick); one byte more is refused from its announced length.
  auto fits = rpc(*bridge, std::string(kMaxBodyBytes, '~'));
  EXPECT_EQ(fits.status, 400);
  EXPECT_TRUE(fits.body.starts_with(R"({"error":"invalid request body: )")) << fits.body;

  // No body follows these headers. A server that waited for one would not answer, so the 413 shows
  // that the length alone decided.
  const std::string announced =
      "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n" +
      bearer(bridge->token()) + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
  EXPECT_EQ(http_exchange(bridge->port(), announced).status, 413);
  bridge->signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
}

TEST_F(BridgeProgramTest, DownloadProgressReachesAnEventClient) {
  // 200 * 1024 is 204800, the byte count in the progress event expected below. The string is
  // declared before the server whose handler reads it by reference, so it outlives that server.
  std::string weights(200 * 1024, 'w');
  const tavrix::testing::LoopbackHttpServer hub([&](httplib::Server& server) {
    server.Get("/nano.gguf", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(weights, "application/octet-stream");
    });
  });
  const std::string sha = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(weights.data()), weights.size()));
  // The id has to be that of a built-in model, or the bridge refuses to start. The temporary
  // stream closes at the end of this statement, so the bridge finds the file complete.
  std::ofstream(dir_ / "catalogue.json")
      << R"([{"id":"dovra-tavrix-nano","download_url":")" << hub.url("/nano.gguf")
      << R"(","download_bytes":)" << weights.size() << R"(,"expected_sha256":")" << sha << R"("}])";

  auto bridge = start({"--catalogue", (dir_ / "catalogue.json").string()});
  ASSERT_TRUE(bridge->parse_listening_line()) << bridge->all_stderr();
  EventStream events(bridge->port(), bridge->token());
  ASSERT_TRUE(events.wait_for(": connected"));

  EXPECT_EQ(rpc(*bridge, R"({"cmd":"set_operating_mode","args":{"mode":"online"}})").status, 200);
  auto downloaded =
      rpc(*bridge, R"({"cmd":"download_model","args":{"modelId":"dovra-tavrix-nano"}})");
  EXPECT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_TRUE(
      events.wait_for("event: model-download-progress\ndata: {\"model_id\":\"dovra-tavrix-nano\","
                      "\"downloaded_bytes\":204800,\"total_bytes\":204800,\"percent\":100.0}\n\n"))
      << events.data();

  bridge->signal(SIGINT);
  EXPECT_TRUE(exited_cleanly(bridge->wait()));
  EXPECT_TRUE(events.wait_end());
}

TEST_F(BridgeProgramTest, StartFailuresAreReportedOnStandardError) {
  // A catalogue the test build cannot read.
  std::ofstream(dir_ / "bad.json") << R"([{"id":"no-such-model"}])";
  auto bad = start({"--catalogue", (dir_ / "bad.json").string()});
  const auto status = bad->wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  // A catalogue that cannot be used gives exit code 2; a port that cannot be opened gives 1, as
  // checked below.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(bad->all_stderr(),
            "tavrix-bridge: catalogue file: no built-in model `no-such-model`\n");

  // The shipped program has no test options.
  auto shipped = start({"--catalogue", (dir_ / "bad.json").string()}, TAVRIX_BRIDGE);
  const auto refused = shipped->wait();
  ASSERT_TRUE(refused && WIFEXITED(*refused));
  EXPECT_NE(WEXITSTATUS(*refused), 0);
  EXPECT_EQ(shipped->all_stdout(), "");

  // A port in use.
  auto first = start();
  ASSERT_TRUE(first->parse_listening_line());
  auto second = start({}, TAVRIX_BRIDGE_TEST, first->port());
  const auto busy = second->wait();
  ASSERT_TRUE(busy && WIFEXITED(*busy));
  EXPECT_EQ(WEXITSTATUS(*busy), 1);
  // Only the start of the text is compared, since the port after it changes from run to run.
  EXPECT_TRUE(second->all_stderr().starts_with("tavrix-bridge: could not listen on 127.0.0.1:"));
  first->signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(first->wait()));
}

}  // namespace
}  // namespace tavrix::bridge::testing
