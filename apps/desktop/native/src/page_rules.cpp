/*
 * Decides by prefix tests on addresses what a page may do, with is_own_page as the base of the
 * other two rules.
 */
#include "page_rules.hpp"

#include <string>

#include "page_assets.hpp"

namespace tavrix::desktop {

bool is_own_page(std::string_view uri) {
  // Without the slash test, a host that merely begins with "localhost" would pass.
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

bool is_own_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && is_own_page(uri.substr(kBlob.size()));
}

bool allow_capture(std::string_view page_uri, CaptureRequest request) {
  return is_own_page(page_uri) && request.audio && !request.video && !request.display;
}

}  // namespace tavrix::desktop
