#pragma once

// Readers and texts for the model hub's HTTP answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::brain::detail {

// A final status of 400 to 599.
bool is_error_status(long status);

// "HTTP status client error (404 Not Found) for url (<url>)"; "server error" from 500 on.
std::string http_status_error_text(long status, std::string_view url);

// A Content-Length value that counts: visible ASCII only, decimal digits after at most one
// leading '+', not above the largest 64-bit value. Anything else gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The first byte position of a Content-Range value "bytes <first>-<last>/<length or *>"
// (unit case-insensitive); nothing when the value does not read that way.
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace tavrix::brain::detail
