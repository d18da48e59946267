#pragma once

#include <string>
#include <string_view>

namespace tavrix::web {

// The text of a response body as UTF-8, decoded by the charset parameter of its Content-Type
// header read as browsers read encoding labels ("latin1", "iso-8859-1" and "us-ascii" mean
// windows-1252; an unknown or missing label means UTF-8; a byte-order mark wins over the label).
// Invalid sequences become U+FFFD, and so does NUL. Never fails. Pure; any thread.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tavrix::web
