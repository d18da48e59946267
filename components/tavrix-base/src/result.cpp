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

}  // namespace tavrix::base
