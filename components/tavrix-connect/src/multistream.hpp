#pragma once

// multistream-select 1.0.0 messages: an unsigned varint length, the text and "\n".

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"

namespace tavrix::connect::multistream {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest message accepted, the length varint excluded and the "\n" included.
inline constexpr std::size_t kMaxMessage = 1024;
// Proposals a listener answers "na" to before it gives up on the stream or connection.
inline constexpr int kMaxProposals = 16;

// Appends one message holding `text`.
void append_message(base::Bytes& out, std::string_view text);

enum class ParseStatus { Ok, NeedMore, Invalid };

// Reads one message from data[pos...]; on Ok stores its text (without "\n") and advances pos.
// Invalid: a bad varint, a message over kMaxMessage, an empty message or one not ending in "\n".
ParseStatus parse_message(base::ByteView data, std::size_t& pos, std::string& text);

}  // namespace tavrix::connect::multistream
