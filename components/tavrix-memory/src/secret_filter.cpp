#include "tavrix/memory/secret_filter.hpp"

#include <array>
#include <string>

#include "tavrix/base/unicode.hpp"

namespace tavrix::memory {

namespace {

// Phrases and credential prefixes, as they read after full lower-casing, in test order.
constexpr std::array<std::string_view, 16> kSecretMarkers = {
    "password is",        // 1
    "my password",        // 2
    "passcode is",        // 3
    "pin is",             // 4
    "cvv",                // 5
    "otp is",             // 6
    "secret key",         // 7
    "private key",        // 8
    "begin rsa private",  // 9: PEM RSA private-key marker line
    "begin private key",  // 10: PEM private-key marker line
    "akia",               // 11: AWS access key ID
    "rzp_live_",          // 12: Razorpay live-mode key ID
    "rzp_test_",          // 13: Razorpay test-mode key ID
    "sk-proj-",           // 14: OpenAI project API key
    "ghp_",               // 15: GitHub classic personal access token
    "bearer ",            // 16: HTTP bearer token
};

// 13 or more ASCII digits that only spaces and hyphens divide, as card numbers are written.
// Every other byte resets the run; a non-ASCII character is made of non-ASCII bytes only, so a
// byte-wise scan treats it as one reset.
bool has_long_digit_run(std::string_view text) {
  int run = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++run >= 13) return true;
    } else if (c != ' ' && c != '-') {
      run = 0;
    }
  }
  return false;
}

}  // namespace

bool contains_sensitive_secret(std::string_view text) {
  if (text.empty()) return false;
  const std::string lowered = base::to_lower_full(text);
  for (std::string_view marker : kSecretMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return has_long_digit_run(text);
}

}  // namespace tavrix::memory
