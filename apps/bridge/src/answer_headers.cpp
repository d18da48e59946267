/*
 * Sets the headers shared by the bridge's answers and builds a refusal's JSON body; set() replaces
 * a field of the same name, so an answer's own Content-Security-Policy has to be set afterwards to
 * survive.
 */
#include "answer_headers.hpp"

#include <boost/beast/http/field.hpp>

#include "tavrix/base/json.hpp"

namespace tavrix::bridge {

void set_answer_headers(boost::beast::http::fields& fields) {
  fields.set(boost::beast::http::field::cache_control, "no-store");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("X-Frame-Options", "DENY");
  fields.set("Content-Security-Policy", std::string(kNoFraming));
}

std::string error_body(std::string_view text) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(text);
  return base::dump_compact(body);
}

}  // namespace tavrix::bridge
