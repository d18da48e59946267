// The streamed completion: the reading of "data:" lines chunk by chunk, and the engine's
// streamed request against the stand-in inference server with its failures and interrupts.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain_test_support.hpp"
#include "engine_standin.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineStandin;

// One "data:" payload carrying `content` (a JSON string body, escapes allowed).
std::string json_piece(std::string_view content) {
  return R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("},"index":0}]})";
}
std::string data(std::string_view content) {
  return "data: " + json_piece(content);
}

struct ReadResult {
  std::vector<std::string> pieces;
  std::vector<std::size_t> fed_at;  // the chunk during whose feed each piece came out
  ChatStreamReader reader;
};

void read_chunks(ReadResult& out, const std::vector<std::string>& chunks) {
  std::size_t chunk_index = 0;
  out.reader = ChatStreamReader([&](std::string_view piece) {
    out.pieces.emplace_back(piece);
    out.fed_at.push_back(chunk_index);
  });
  for (; chunk_index < chunks.size(); ++chunk_index) out.reader.feed(chunks[chunk_index]);
}

TEST(ChatStreamReaderTest, ReadsOnlyCompleteDataLines) {
  const std::string e_acute = data("caf\xC3\xA9");
  const std::size_t split = e_acute.find('\xC3') + 1;  // inside the two bytes of "é"
  const std::string kanji = data("\xE6\xBC\xA2");
  const std::size_t k = kanji.find('\xE6');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"line feeds and blank lines", {data("a") + "\n\n" + data(" b") + "\n\n"}, {"a", " b"}},
      {"CRLF line ends", {data("a") + "\r\n\r\n" + data(" b") + "\r\n"}, {"a", " b"}},
      {"comments, other fields and empty lines",
       {": keep-alive\n\n", "event: message\nid: 7\nretry: 10\n\n" + data("a") + "\n"},
       {"a"}},
      {"short, unprefixed and indented lines",
       {"data\n", "dat: x\n", "DATA: " + json_piece("x") + "\n", " \t" + data("a") + " \n",
        "{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"},
       {"a"}},
      {"repeated prefixes are all removed, a blank between them is not",
       {"data:data:" + json_piece("a") + "\n", "data: data: " + json_piece("x") + "\n",
        "data:" + json_piece("b") + "\n"},
       {"a", "b"}},
      {"payloads that are not JSON or carry no piece",
       {"data: hello\n", "data:\n", "data: {\"choices\":[]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
        "data: {\"choices\":[{\"message\":{\"content\":\"x\"}}]}\n", "data: [\"x\"]\n",
        "data: {\"choices\":{\"delta\":{\"content\":\"x\"}}}\n"},
       {}},
      {"lines after [DONE] wait for the next chunk",
       {"data: [DONE]\n" + data("late") + "\n", data("next") + "\n"},
       {"late", "next"}},
      {"lines after [DONE] in the last chunk are never read",
       {data("a") + "\ndata:  [DONE] \n" + data("never") + "\n"},
       {"a"}},
      {"a character split between chunks",
       {e_acute.substr(0, split), e_acute.substr(split) + "\n"},
       {"caf\xC3\xA9"}},
      {"a character split over three chunks",
       {kanji.substr(0, k + 1), kanji.substr(k + 1, 1), kanji.substr(k + 2) + "\n"},
       {"\xE6\xBC\xA2"}},
      {"an unterminated last line", {data("a") + "\n" + data("b")}, {"a"}},
      {"invalid UTF-8 reads as U+FFFD", {data("x\xFFy") + "\n"}, {"x\xEF\xBF\xBDy"}},
      {"the newer llama-server's first chunk: the role and a null content",
       {R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant",)"
        R"("content":null}}],"object":"chat.completion.chunk"})"
        "\n\n" +
        data("a") + "\n"},
       {"a"}},
  };
  for (const Case& c : cases) {
    ReadResult result;
    read_chunks(result, c.chunks);
    EXPECT_EQ(result.pieces, c.pieces) << c.name;
    EXPECT_EQ(result.reader.pieces(), c.pieces.size()) << c.name;
    std::string joined;
    for (const std::string& piece : c.pieces) joined += piece;
    EXPECT_EQ(result.reader.text(), joined) << c.name;
  }
}

TEST(ChatStreamReaderTest, HandsOutPiecesDuringTheFeedThatCompletesThem) {
  ReadResult result;
  read_chunks(result, {data("a") + "\n" + data("b"), "\n", data("c") + "\n"});
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.fed_at, (std::vector<std::size_t>{0, 1, 2}));

  // Byte by byte, a whole body reads the same.
  const std::string body = data("one") + "\r\n\r\n" + data(" tw\xC3\xB6") + "\n\ndata: [DONE]\n\n";
  std::vector<std::string> bytes;
  for (const char c : body) bytes.emplace_back(1, c);
  ReadResult by_byte;
  read_chunks(by_byte, bytes);
  EXPECT_EQ(by_byte.pieces, (std::vector<std::string>{"one", " tw\xC3\xB6"}));
}

TEST(ChatStreamReaderTest, KeepsTheLastSpeedNumbers) {
  ReadResult result;
  read_chunks(result,
              {"data: {\"timings\":{\"predicted_per_second\":10,\"prompt_per_second\":300}}\n",
               "data: {\"timings\":{\"predicted_per_second\":12.5,\"prompt_per_second\":\"x\"}}\n",
               "data: {\"timings\":{\"prompt_per_second\":null}}\n"});
  EXPECT_EQ(result.reader.predicted_per_second(), 12.5);
  EXPECT_EQ(result.reader.prompt_per_second(), 300.0);
  EXPECT_EQ(result.reader.pieces(), 0U);
}

// The engine's streamed completion against the stand-in it started on a free port.
class StreamChatTest : public ::testing::Test {
 protected:
  StreamChatTest() { testing::write_bytes(model_, {'g', 'g', 'u', 'f'}); }

  static LlamaCppEngine engine_on(std::uint16_t port) {
    return {fs::path("/nonexistent"), port,
            RuntimeInferenceConfig::calibrate(8192, 4, "linux", "x86_64")};
  }

  // Streams one question, recording the pieces as they arrive.
  struct Streamed {
    BrainResult<ChatReply> reply = std::unexpected(BrainError::http("not run"));
    std::vector<std::string> pieces;
  };
  Streamed stream(LlamaCppEngine& engine, const std::function<void(std::size_t)>& after = {}) {
    Streamed out;
    const std::vector<ChatMessage> messages = {{"user", "Hi"}};
    out.reply = engine.stream_chat("p", messages, 360, 0.35F, [&](std::string_view piece) {
      out.pieces.emplace_back(piece);
      if (after) after(out.pieces.size());
    });
    return out;
  }

  void write_stream_body(const std::string& body) const {
    std::ofstream(stream_body_, std::ios::binary) << body;
  }

  tavrix::testing::TempDir dir_;
  fs::path model_ = dir_ / "model.gguf";
  fs::path record_ = dir_ / "bodies.txt";
  fs::path stream_body_ = dir_ / "stream.txt";
};

const std::vector<std::string> kDefaultPieces = {"Hello", " from", " the", " stand-in", " server."};

TEST_F(StreamChatTest, StreamsTheReplyPieceByPiece) {
  EngineStandin server(model_, {"--standin-record", record_.string()});
  LlamaCppEngine& engine = server.engine();

  const Streamed out = stream(engine);
  ASSERT_TRUE(out.reply) << out.reply.error().message();
  EXPECT_EQ(out.pieces, kDefaultPieces);
  EXPECT_EQ(out.reply->text, "Hello from the stand-in server.");
  EXPECT_EQ(out.reply->model_id, EngineStandin::kModelId);
  EXPECT_EQ(out.reply->backend, "DOVRA TAVRIX Unified Streaming Runtime");
  EXPECT_EQ(out.reply->completion_tokens, 5U);
  EXPECT_EQ(out.reply->tokens_per_second, 42.5);
  EXPECT_EQ(out.reply->prompt_tokens_per_second, 256.0);
  ASSERT_TRUE(out.reply->first_token_ms.has_value());
  EXPECT_LE(*out.reply->first_token_ms, out.reply->latency_ms);
  EXPECT_FALSE(out.reply->interrupted);
  EXPECT_EQ(
      standins::read_lines(record_),
      std::vector<std::string>{
          R"({"max_tokens":360,"messages":[{"content":"p","role":"system"},)"
          R"({"content":"Hi","role":"user"}],"stream":true,"temperature":0.3499999940395355})"});
}

TEST_F(StreamChatTest, ReadsLinesWhateverTheWritesCut) {
  // CRLF lines, a comment, a character cut between two writes, no speed numbers, and a last
  // line without its line feed.
  const std::string body = ": ping\r\n\r\n" + data("Gr\xC3\xBc\xC3\x9f") + "\r\n\r\n" +
                           data(" dich") + "\r\n\r\n" + data(" nie");
  write_stream_body(body);
  const std::size_t cut = body.find('\xC3') + 1;
  EngineStandin server(model_, {"--standin-stream-body", stream_body_.string(),
                                "--standin-split-at", std::to_string(cut)});
  LlamaCppEngine& engine = server.engine();

  const Streamed out = stream(engine);
  ASSERT_TRUE(out.reply) << out.reply.error().message();
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"Gr\xC3\xBc\xC3\x9f", " dich"}));
  EXPECT_EQ(out.reply->text, "Gr\xC3\xBc\xC3\x9f dich");
  EXPECT_EQ(out.reply->completion_tokens, 2U);
  EXPECT_EQ(out.reply->prompt_tokens_per_second, std::nullopt);
}

TEST_F(StreamChatTest, FailuresAreErrorsEvenAfterPieces) {
  write_stream_body(std::string(LlamaCppEngine::kMaxStreamBytes + 1, 'x'));
  struct Case {
    std::string name;
    std::vector<std::string> knobs;
    std::size_t pieces;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"a stream cut after two pieces", {"--standin-cut-after", "2"}, 2, "HTTP/Download error: "},
      {"status 500",
       {"--standin-status", "500"},
       0,
       "HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:"},
      {"a body beyond the cap",
       {"--standin-stream-body", stream_body_.string()},
       0,
       "streamed reply larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    EngineStandin server(model_, c.knobs);
    LlamaCppEngine& engine = server.engine();
    const Streamed out = stream(engine);
    ASSERT_FALSE(out.reply) << c.name;
    EXPECT_EQ(out.reply.error().kind(), BrainErrorKind::Http) << c.name;
    EXPECT_NE(out.reply.error().message().find(c.error_part), std::string::npos)
        << c.name << ": " << out.reply.error().message();
    EXPECT_EQ(out.pieces.size(), c.pieces) << c.name;
  }

  // Nothing listening.
  LlamaCppEngine engine = engine_on(standins::free_loopback_port());
  const Streamed out = stream(engine);
  ASSERT_FALSE(out.reply);
  EXPECT_TRUE(out.pieces.empty());
}

TEST_F(StreamChatTest, AnInterruptBeforeTheStreamHasNoEffect) {
  EngineStandin server(model_);
  LlamaCppEngine& engine = server.engine();
  engine.interrupt();
  EXPECT_TRUE(engine.interrupt_requested());

  const Streamed out = stream(engine);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.pieces, kDefaultPieces);
  EXPECT_FALSE(out.reply->interrupted);
  EXPECT_FALSE(engine.interrupt_requested());
}

// An interrupt while pieces keep coming: the chunk after it is dropped and reading stops.
TEST_F(StreamChatTest, AnInterruptBetweenPiecesStopsAtTheNextChunk) {
  EngineStandin server(model_, {"--standin-piece-gap-ms", "100"});
  LlamaCppEngine& engine = server.engine();

  const Streamed out = stream(engine, [&](std::size_t pieces) {
    if (pieces == 2) engine.interrupt();
  });
  ASSERT_TRUE(out.reply) << out.reply.error().message();
  EXPECT_TRUE(out.reply->interrupted);
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"Hello", " from"}));
  EXPECT_EQ(out.reply->text, "Hello from");
  EXPECT_EQ(out.reply->completion_tokens, 2U);
}

// A stalled stream ends as soon as the flag is set, long before the server would go on: the
// text so far is the reply.
TEST_F(StreamChatTest, AnInterruptEndsAStalledStreamAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> knobs;
    std::size_t interrupt_after;  // pieces seen before the interrupt
  };
  const std::vector<Case> cases = {
      {"stalled after three pieces",
       {"--standin-stall-after", "3", "--standin-stall-ms", "60000"},
       3},
      {"stalled before answering", {"--standin-stall-ms", "60000"}, 0},
  };
  for (const Case& c : cases) {
    EngineStandin server(model_, [&] {
      auto knobs = c.knobs;
      knobs.insert(knobs.end(), {"--standin-record", record_.string()});
      return knobs;
    }());
    LlamaCppEngine& engine = server.engine();
    const std::size_t requests_before = standins::read_lines(record_).size();

    std::mutex mutex;
    std::condition_variable seen;
    std::size_t count = 0;
    const auto started = std::chrono::steady_clock::now();
    auto streaming = std::async(std::launch::async, [&] {
      return stream(engine, [&](std::size_t n) {
        const std::lock_guard lock(mutex);
        count = n;
        seen.notify_all();
      });
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(seen.wait_for(lock, 20s, [&] { return count >= c.interrupt_after; })) << c.name;
    }
    // The request is at the server (the record is written before the stall).
    for (int i = 0; i < 2000 && standins::read_lines(record_).size() == requests_before; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    engine.interrupt();
    ASSERT_EQ(streaming.wait_for(30s), std::future_status::ready) << c.name;
    const Streamed out = streaming.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;

    ASSERT_TRUE(out.reply) << c.name << ": " << out.reply.error().message();
    EXPECT_TRUE(out.reply->interrupted) << c.name;
    const std::vector<std::string> expected(
        kDefaultPieces.begin(),
        kDefaultPieces.begin() + static_cast<std::ptrdiff_t>(c.interrupt_after));
    EXPECT_EQ(out.pieces, expected) << c.name;
    EXPECT_EQ(out.reply->completion_tokens, c.interrupt_after) << c.name;
  }
}

}  // namespace
}  // namespace tavrix::brain
