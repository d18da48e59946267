#pragma once

#include <string>
#include <string_view>

#include "events.hpp"

namespace tavrix::bridge {

// How the bridge writes the application's events as server-sent events: each one an `event:`
// line and one `data:` line (payloads are compact JSON, a single line), then a blank line.
std::string event_frame(const desktop::Event& event);

// How a piece of an event stream goes out: as one chunk of a chunked body, or as it stands for
// an HTTP/1.0 client, which knows no chunked encoding and reads the stream to the connection's
// end.
enum class StreamFraming { Chunked, UntilClose };
std::string stream_piece(std::string_view data, StreamFraming framing);

}  // namespace tavrix::bridge
