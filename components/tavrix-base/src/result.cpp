#include "tavrix/base/result.hpp"

#include <string>
#include <system_error>

namespace tavrix::base {

Error Error::from_errno(int code) {
  return Error(ErrorKind::Io, os_error_text(code), code);
}

std::string os_error_text(int code) {
  // std::generic_category() gives strerror's text without strerror's shared buffer.
  std::string text = std::generic_category().message(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace tavrix::base
