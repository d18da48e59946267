#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavrix::base {

// What went wrong, coarsely: components map these kinds onto their own error enumerations.
enum class ErrorKind {
  Io,        // an operating-system call failed (sys_errno() holds the code)
  NotFound,  // a file, row or program does not exist
  AlreadyExists,
  InvalidInput,  // malformed outside input (JSON, time text, Base64, arguments)
  Crypto,        // a cryptographic primitive failed or a tag did not verify
  Process,       // a child process could not be started or waited for
  Timeout,
  Cancelled,  // the caller asked to stop (stream callback, stop token)
  TooLarge,   // a size cap was exceeded
  Http,       // transport failure or refused URL
  Sqlite,
  Unsupported,
};

// The error of the base library: a kind, a display text and, for Io, the errno value.
class Error {
 public:
  Error(ErrorKind kind, std::string message, int sys_errno = 0)
      : kind_(kind), message_(std::move(message)), errno_(sys_errno) {}

  // An Io error for errno value `code`; its message is os_error_text(code), the one form every
  // component shows an operating-system failure in (no operation or path is added).
  static Error from_errno(int code);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] int sys_errno() const { return errno_; }

 private:
  ErrorKind kind_;
  std::string message_;
  int errno_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The operating system's description of an error code with its number, the form users are shown
// for a failed system call: "Permission denied (os error 13)".
std::string os_error_text(int code);
// The same for an error code of the system or generic category; other categories give their own
// message.
std::string os_error_text(const std::error_code& error);

}  // namespace tavrix::base

// Flat error propagation. Evaluates `expr` (a std::expected); on failure returns its error from
// the enclosing function (converted implicitly to that function's error type), otherwise yields
// the value. TAVRIX_TRY_MAP passes the error through `map` first.
#define TAVRIX_TRY(expr)                                             \
  __extension__({                                                    \
    auto&& tavrix_try_result_ = (expr);                              \
    if (!tavrix_try_result_) {                                       \
      return std::unexpected(std::move(tavrix_try_result_).error()); \
    }                                                                \
    std::move(tavrix_try_result_).value();                           \
  })

#define TAVRIX_TRY_MAP(expr, map)                                           \
  __extension__({                                                           \
    auto&& tavrix_try_result_ = (expr);                                     \
    if (!tavrix_try_result_) {                                              \
      return std::unexpected((map)(std::move(tavrix_try_result_).error())); \
    }                                                                       \
    std::move(tavrix_try_result_).value();                                  \
  })
