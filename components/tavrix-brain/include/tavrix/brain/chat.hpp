#pragma once

// Messages to the local model, its reply record, and the wire form of a chat completion
// exchanged with the local inference server (OpenAI chat-completions form).

#include <cstdint>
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

}  // namespace tavrix::brain
