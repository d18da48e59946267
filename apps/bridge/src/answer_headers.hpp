#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace tavrix::bridge {

// No page of another origin may show the bridge's answers in a frame (a page on another loopback
// port is same-site: it must not be able to lead the user's clicks on the page).
inline constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

// The headers every answer carries, the event stream's included: never stored, never sniffed,
// never shown in a frame.
void set_answer_headers(boost::beast::http::fields& fields);

// {"error": text}: the body of every refusal.
std::string error_body(std::string_view text);

}  // namespace tavrix::bridge
