#pragma once

#include <string>
#include <string_view>

namespace tavrix::web {

// Replaces every NUL byte with U+FFFD (libxml2 would stop reading at the first one).
void replace_nul(std::string& text);

// `text` as valid UTF-8 without NUL bytes: invalid sequences and NUL read as U+FFFD. Returns
// `text` itself when it needs no repair, else a view of `storage`.
std::string_view clean_text(std::string_view text, std::string& storage);

}  // namespace tavrix::web
