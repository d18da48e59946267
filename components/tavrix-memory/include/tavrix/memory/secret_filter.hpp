#pragma once

#include <string_view>

namespace tavrix::memory {

// True when `text` looks as if it holds a password, a one-time code, a card number, a private
// key or an access token: one of a fixed list of phrases and key prefixes anywhere in the fully
// lower-cased text, or 13 or more ASCII digits in a run that only spaces and hyphens may
// divide. Pure; any thread; never fails (an empty text gives false).
bool contains_sensitive_secret(std::string_view text);

}  // namespace tavrix::memory
