/*
 * Builds the JSON body of a chat request and reads the answer, either whole or as a stream of
 * "data:" lines. For a stream, feed gathers chunks in a buffer, cuts them into lines and passes
 * each to read_line, which adds to the text, the piece count and the speeds and hands new pieces
 * to the sink. Both readers skip members that are absent or of another type instead of failing.
 */
#include "tavrix/brain/chat.hpp"

#include <utility>

#include "tavrix/base/json.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::brain {
namespace {

using base::Json;

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json* value, const char* key) {
  // Null is accepted so that lookups can be nested: with "message" absent, the search for
  // "content" inside it gives null too.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

std::string build_chat_request_body(std::string_view system_prompt,
                                    std::span<const ChatMessage> messages, std::uint32_t max_tokens,
                                    float temperature, ChatStreaming streaming) {
  Json list = Json::array();
  list.push_back(Json{{"role", "system"}, {"content", system_prompt}});
  for (const ChatMessage& message : messages) {
    list.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  // Json keeps object keys in ascending byte order; the writer turns NaN and infinities into null.
  const Json body{
      {"max_tokens", max_tokens},
      {"messages", std::move(list)},
      {"stream", streaming == ChatStreaming::On},
      {"temperature", base::json_float_widened(temperature)},
  };
  return base::dump_compact(body);
}

std::optional<ChatCompletionFields> read_chat_completion(std::string_view body) {
  const std::optional<Json> reply = base::parse_lenient(body);
  // Nothing is returned just for a body that does not parse. JSON of another shape gives fields
  // left unset.
  if (!reply) return std::nullopt;

  ChatCompletionFields fields;
  const Json* choices = member(&*reply, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    const Json* content = member(member(&choices->front(), "message"), "content");
    if (content != nullptr && content->is_string()) {
      fields.text = std::string(base::trim(content->get_ref<const std::string&>()));
    }
  }
  const Json* tokens = member(member(&*reply, "usage"), "completion_tokens");
  // A count may be stored as unsigned or as signed. Both are taken, while a negative or fractional
  // one leaves the field unset.
  if (tokens != nullptr && tokens->is_number_unsigned()) {
    fields.completion_tokens = tokens->get<std::uint64_t>();
  } else if (tokens != nullptr && tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0) {
    fields.completion_tokens = static_cast<std::uint64_t>(tokens->get<std::int64_t>());
  }
  const Json* timings = member(&*reply, "timings");
  fields.predicted_per_second = number(member(timings, "predicted_per_second"));
  fields.prompt_per_second = number(member(timings, "prompt_per_second"));
  return fields;
}

std::optional<double> generation_speed(std::optional<double> reported,
                                       std::optional<std::uint64_t> tokens,
                                       std::uint64_t latency_ms) {
  // The server's own figure wins. Otherwise 120 tokens in 1500 ms give 120 / 1.5 = 80 per second;
  // a zero count or zero latency gives nothing, which also avoids the division by zero.
  if (reported) return reported;
  if (!tokens || *tokens == 0 || latency_ms == 0) return std::nullopt;
  return static_cast<double>(*tokens) / (static_cast<double>(latency_ms) / 1000.0);
}

ChatStreamReader::ChatStreamReader(ChatPieceSink on_piece) : on_piece_(std::move(on_piece)) {}

void ChatStreamReader::feed(std::string_view chunk) {
  // Only the new bytes can finish a line, unless "[DONE]" left whole lines waiting: a long line
  // arriving in many chunks is scanned once, not once per chunk.
  std::size_t scan = held_lines_ ? 0 : buffer_.size();
  held_lines_ = false;
  buffer_.append(chunk);
  std::size_t from = 0;
  for (;;) {
    // The search starts at scan but the line starts at from. With "dat" buffered and "a: x\n"
    // arriving, scan is 3 and from is 0, so the newline at 7 yields the whole "data: x".
    const std::size_t end = buffer_.find('\n', scan);
    if (end == std::string::npos) break;
    const bool go_on = read_line(std::string_view(buffer_).substr(from, end - from));
    from = end + 1;
    scan = from;
    if (!go_on) {
      // The "[DONE]" line itself is consumed. Lines behind it stay in the buffer, and the next
      // feed searches them from the front.
      held_lines_ = true;
      break;
    }
  }
  // Done once after the loop, as from is an offset into the unshifted buffer. An unfinished last
  // line stays for the next chunk.
  buffer_.erase(0, from);
}

bool ChatStreamReader::read_line(std::string_view raw) {
  constexpr std::string_view kData = "data:";
  std::string repaired;
  // Checked per whole line, so a character split between two chunks has been joined by now. The
  // repaired string is declared outside because raw goes on pointing into it.
  if (!base::is_valid_utf8(raw)) {
    repaired = base::sanitize_utf8(raw);
    raw = repaired;
  }
  const std::string_view line = base::trim(raw);
  // Other lines, such as the blank ones between events, are passed over and reading goes on.
  if (line.size() < kData.size() || !line.starts_with(kData)) return true;
  // Repeated prefixes are stripped as well: "data:data:{}" leaves "{}".
  std::string_view payload = line;
  while (payload.starts_with(kData)) payload.remove_prefix(kData.size());
  payload = base::trim(payload);
  if (payload == "[DONE]") return false;

  const std::optional<Json> value = base::parse_lenient(payload);
  if (!value) return true;
  const Json* choices = member(&*value, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    const Json* content = member(member(&choices->front(), "delta"), "content");
    if (content != nullptr && content->is_string()) {
      const std::string& piece = content->get_ref<const std::string&>();
      if (!piece.empty()) {
        // Empty pieces are not counted, since the engine reports this number as the reply's
        // completion tokens.
        ++pieces_;
        text_ += piece;
        if (on_piece_) on_piece_(piece);
      }
    }
  }
  const Json* timings = member(&*value, "timings");
  // A later figure replaces an earlier one; a line without timings keeps what was read before.
  if (const auto speed = number(member(timings, "predicted_per_second"))) predicted_ = speed;
  if (const auto speed = number(member(timings, "prompt_per_second"))) prompt_ = speed;
  return true;
}

}  // namespace tavrix::brain
