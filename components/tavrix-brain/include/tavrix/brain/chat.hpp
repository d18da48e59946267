#pragma once

// Messages to the local model, its reply record, and the wire form of a chat completion
// exchanged with the local inference server (OpenAI chat-completions form).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrix::brain {

// One message of a conversation: role "system", "user" or "assistant", and its text.
struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

// The result of a chat completion, streamed or not.
struct ChatReply {
  std::string text;      // the reply, trimmed of white space at both ends
  std::string model_id;  // the engine's running model, or kDefaultReplyModelId
  std::string backend;   // which road produced it (kEngineBackendLabel for the plain completion)
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<double> tokens_per_second;
  std::optional<double> prompt_tokens_per_second;
  std::optional<std::uint64_t> first_token_ms;  // streamed completions only
  bool interrupted = false;                     // streamed completions only

  bool operator==(const ChatReply&) const = default;
};

// The model id a reply names while no model has been started.
inline constexpr std::string_view kDefaultReplyModelId = "dovra-tavrix-core";
// The backend of a plain (non-streamed) completion.
inline constexpr std::string_view kEngineBackendLabel = "DOVRA TAVRIX Proprietary Runtime";
// The backend of a streamed completion.
inline constexpr std::string_view kStreamingBackendLabel = "DOVRA TAVRIX Unified Streaming Runtime";

enum class ChatStreaming { Off, On };

// The body of POST /v1/chat/completions: an object with exactly the members max_tokens,
// messages (a first message {"content": system_prompt, "role": "system"}, then `messages` in
// order), stream and temperature (the 32-bit value widened to double, so 0.35 goes as
// 0.3499999940395355; null when not finite). Keys ascend at every level; compact; never fails
// (invalid UTF-8 in a text is replaced).
std::string build_chat_request_body(std::string_view system_prompt,
                                    std::span<const ChatMessage> messages, std::uint32_t max_tokens,
                                    float temperature, ChatStreaming streaming);

// What a plain completion's reply body carries. A member that is missing or of the wrong kind
// reads as absent.
struct ChatCompletionFields {
  std::string text;  // choices[0].message.content when a string, trimmed; else ""
  std::optional<std::uint64_t> completion_tokens;  // usage.completion_tokens, non-negative integer
  std::optional<double> predicted_per_second;      // timings.predicted_per_second, any number
  std::optional<double> prompt_per_second;         // timings.prompt_per_second, any number

  bool operator==(const ChatCompletionFields&) const = default;
};

// Reads a reply body. Nothing when the body is not JSON; a JSON value of another shape gives
// empty fields. Never throws.
std::optional<ChatCompletionFields> read_chat_completion(std::string_view body);

// The generation speed of a reply: `reported` when the server sent one, else `tokens` divided
// by (`latency_ms` / 1000) when both are present and non-zero, else nothing.
std::optional<double> generation_speed(std::optional<double> reported,
                                       std::optional<std::uint64_t> tokens,
                                       std::uint64_t latency_ms);

// Receives each piece of a streamed reply as soon as it is read.
using ChatPieceSink = std::function<void(std::string_view piece)>;

// Reads the body of a streamed completion chunk by chunk, as the server sends it: a stream of
// lines, each "data: <json>" line carrying one piece in choices[0].delta.content.
//
// Bytes are kept until a line feed completes a line, so a character split between chunks is
// decoded whole. A complete line is decoded (invalid UTF-8 as U+FFFD) and trimmed of white
// space; one shorter than 5 bytes or not beginning with "data:" is skipped. Its payload is the
// rest after every leading "data:", trimmed. "[DONE]" holds back the lines after it until the
// next chunk; a payload that is not JSON is skipped; a non-empty string at
// choices[0].delta.content is a piece: counted, added to the text and handed to the sink at once;
// numbers at timings.predicted_per_second and timings.prompt_per_second are kept (the last one
// seen wins). A last line without its line feed is never read.
//
// Not thread-safe: one reader per stream. Never throws unless the sink does.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(ChatPieceSink on_piece = {});

  // Takes the next chunk of the body and reads every complete line it finishes.
  void feed(std::string_view chunk);

  // The pieces so far, joined, untrimmed.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::uint64_t pieces() const { return pieces_; }
  [[nodiscard]] std::optional<double> predicted_per_second() const { return predicted_; }
  [[nodiscard]] std::optional<double> prompt_per_second() const { return prompt_; }

 private:
  // Reads one complete line; false after "[DONE]".
  bool read_line(std::string_view raw);

  ChatPieceSink on_piece_;
  std::string buffer_;  // bytes after the last line read
  // "[DONE]" stopped the last feed: buffer_ may hold complete lines.
  bool held_lines_ = false;
  std::string text_;
  std::uint64_t pieces_ = 0;
  std::optional<double> predicted_;
  std::optional<double> prompt_;
};

}  // namespace tavrix::brain
