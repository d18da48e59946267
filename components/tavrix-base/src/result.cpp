#include "tavrix/base/result.hpp"

#include <string>
#include <system_error>

namespace tavrix::base {

Error Error::from_errno(std::string_view what, int code) {
  // std::generic_category() gives strerror's text without strerror's shared buffer.
  std::string message(what);
  message += ": ";
  message += std::generic_category().message(code);
  return Error(ErrorKind::Io, std::move(message), code);
}

std::string os_error_text(int code) {
  std::string text = std::generic_category().message(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace tavrix::base
