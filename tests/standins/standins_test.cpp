// The llama-server stand-in's own behaviour: its command line, streamed replies and the knobs
// that later tests steer it with.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavrix/base/http.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::standins {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns, so a server started next can read all of it. Binary mode keeps the
// bytes as given, which matters to the split test, where offsets are counted over a body holding
// both "\r\n" and "\n".
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Outcome of one streamed request. The chunks and the result are kept apart because a stream can
// deliver data and still fail: the cut and stall tests check both the error and the text that came
// before it.
struct Streamed {
  // One entry per callback, in arrival order, so tests can check where the pieces were divided as
  // well as their joined text.
  std::vector<std::string> chunks;
  base::Result<base::HttpResponse> result;
  [[nodiscard]] std::string body() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

// Posts a fixed streaming request and blocks until the stream ends or fails. It doesn't check the
// outcome, so callers must test the result before using the response in it. The default timeout
// suits replies that keep flowing; the stall test passes a shorter one.
Streamed stream_completion(const RunningStandin& server,
                           std::chrono::milliseconds read_timeout = std::chrono::seconds(20)) {
  base::HttpClientOptions options;
  options.read_timeout = read_timeout;
  const base::HttpClient client(options);
  base::HttpRequest request;
  request.method = base::HttpMethod::Post;
  request.url = server.url("/v1/chat/completions");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"max_tokens":8,"messages":[],"stream":true,"temperature":0.35})";
  Streamed out;
  // Each view is copied into a string of its own, so the chunks don't depend on the client's
  // buffer after the callback returns.
  out.result = client.stream(request, [&](std::string_view chunk) {
    out.chunks.emplace_back(chunk);
    return true;
  });
  return out;
}

class StandinTest : public ::testing::Test {
 protected:
  // A model file has to exist before a server starts, since a missing one ends the program with
  // exit code 1. Members are initialised before this body runs, so the path is ready here.
  StandinTest() { write_text(model_, "gguf"); }

  tavrix::testing::TempDir dir_;
  // Must stay declared after the directory, because members are initialised in declaration order
  // and this path is built from it.
  fs::path model_ = dir_ / "model.gguf";
};

TEST_F(StandinTest, StreamsTheReplyAsDataLinesEndingWithDone) {
  RunningStandin server(model_, {"--standin-reply", "Hi there, friend"});
  ASSERT_TRUE(wait_until_healthy(server.port()));
  const Streamed streamed = stream_completion(server);
  ASSERT_TRUE(streamed.result) << streamed.result.error().message();
  EXPECT_EQ(streamed.result->status, 200);
  // The reply is divided before each space, so the space travels with the word after it: "Hi", "
  // there,", " friend". Joining the pieces gives back the original text.
  EXPECT_EQ(streamed.body(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\" there,\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\" friend\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],"
            "\"timings\":{\"predicted_per_second\":42.5,\"prompt_per_second\":256.0}}\n\n"
            "data: [DONE]\n\n");
}

TEST_F(StandinTest, StreamBodyIsCutAtTheSplitPoints) {
  // The body is 43 bytes long. Offset 3 falls inside the first "data" and offset 20 inside
  // "keep-alive", so the pieces are 3, 17 and 23 bytes and neither cut lies on a line boundary.
  const std::string body = "data: {\"x\":1}\r\n: keep-alive\n\ndata: [DONE]\n\n";
  write_text(dir_ / "stream.txt", body);
  RunningStandin server(model_, {"--standin-stream-body", (dir_ / "stream.txt").string(),
                                 "--standin-split-at", "3,20", "--standin-piece-gap-ms", "100"});
  ASSERT_TRUE(wait_until_healthy(server.port()));
  const Streamed streamed = stream_completion(server);
  ASSERT_TRUE(streamed.result) << streamed.result.error().message();
  EXPECT_EQ(streamed.body(), body);
  // Pieces arrive apart; none crosses a split point.
  EXPECT_GE(streamed.chunks.size(), 2U);
  // Checks the running total, not chunk sizes, so two pieces merged on the way still pass: chunks
  // of 20 and 23 bytes give 20 and 43, both allowed.
  std::size_t offset = 0;
  for (const auto& chunk : streamed.chunks) {
    offset += chunk.size();
    EXPECT_TRUE(offset == 3 || offset == 20 || offset == body.size()) << offset;
  }
}

TEST_F(StandinTest, StopsListeningWithItsLastHealthAnswer) {
  // The wait below uses up one of the two health answers and the explicit request takes the
  // second, so the third request must fail to get a response at all.
  RunningStandin server(model_, {"--standin-last-health", "2"});
  ASSERT_TRUE(wait_until_healthy(server.port()));
  const base::HttpClient client;
  const auto last = client.get(server.url("/health"));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->status, 200);
  EXPECT_FALSE(client.get(server.url("/health")));
}

TEST_F(StandinTest, StreamsCanBeCutOrStalled) {
  RunningStandin cut(model_, {"--standin-reply", "a b c", "--standin-cut-after", "2"});
  // The stall of 20 seconds far exceeds the 300 ms read timeout used below, so the client gives up
  // first.
  RunningStandin stalled(model_, {"--standin-reply", "a b c", "--standin-stall-after", "1",
                                  "--standin-stall-ms", "20000"});
  ASSERT_TRUE(wait_until_healthy(cut.port()) && wait_until_healthy(stalled.port()));

  const Streamed broken = stream_completion(cut);
  ASSERT_FALSE(broken.result);
  EXPECT_EQ(broken.result.error().kind(), base::ErrorKind::Http);
  // Both events sent before the cut must still reach the caller, although the request as a whole
  // fails.
  EXPECT_EQ(broken.body(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\" b\"},\"index\":0}]}\n\n");

  const Streamed waiting = stream_completion(stalled, std::chrono::milliseconds(300));
  ASSERT_FALSE(waiting.result);
  EXPECT_EQ(waiting.result.error().kind(), base::ErrorKind::Timeout);
  EXPECT_EQ(waiting.body(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"index\":0}]}\n\n");
}

TEST_F(StandinTest, ErrorStatusAndCrash) {
  // The forced status applies to completions but not to the health check, so the wait still
  // succeeds.
  RunningStandin failing(model_, {"--standin-status", "503"});
  ASSERT_TRUE(wait_until_healthy(failing.port()));
  const auto answer = base::HttpClient().post_json(failing.url("/v1/chat/completions"), "{}");
  // An error status still counts as an answer: the result holds a response with status 503,
  // repeated as the error code in its JSON body.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(base::parse_lenient(answer->body).value()["error"]["code"], 503);

  RunningStandin crashing(model_, {"--standin-crash-after-ms", "200"});
  // No health wait here, as the process may be gone after 200 ms. The 30 seconds are only an upper
  // limit.
  const auto ended = crashing.process().wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);
}

TEST_F(StandinTest, RefusesABadCommandLineAndAMissingModel) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const std::string port = std::to_string(free_loopback_port());
  // A complete, valid command line that the cases below spoil in one place each. Flags sit at even
  // indexes and their values at the following odd ones, so index 5 is the port and 11 the GPU
  // layer value; adding an option in the middle shifts them.
  const std::vector<std::string> full = {
      "--model",    model_.string(), "--host",    "127.0.0.1", "--port",         port,
      "--ctx-size", "2048",          "--threads", "2",         "--n-gpu-layers", "auto"};
  auto with = [&](std::size_t at, const std::string& value) {
    auto args = full;
    args[at] = value;
    return args;
  };
  // Exit code 2 marks a command line that can't be accepted, whether an option is absent,
  // malformed or unknown. Code 1 is for a well-formed one whose model file doesn't exist.
  const std::vector<Case> cases = {
      {{"--model", model_.string()}, 2},
      {with(5, "eighty"), 2},
      {with(11, "some"), 2},
      {with(10, "--n-gpu"), 2},
      {[&] {
         auto args = full;
         args.insert(args.end(), {"--standin-nonsense", "1"});
         return args;
       }(),
       2},
      {with(1, (dir_ / "missing.gguf").string()), 1},
  };
  for (const Case& c : cases) {
    base::ProcessSpec spec;
    spec.program = llama_server_program().string();
    spec.args = c.args;
    // Bounds the run in case a command line is wrongly accepted and the program starts serving
    // instead of exiting.
    spec.timeout = std::chrono::seconds(30);
    const auto run = base::SystemProcessRunner().run(spec);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, c.exit_code) << c.args.size();
    EXPECT_TRUE(run->stdout_text.empty());
  }
}

}  // namespace
}  // namespace tavrix::standins
