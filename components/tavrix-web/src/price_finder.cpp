#include "price_finder.hpp"

#include <re2/re2.h>

#include "tavrix/base/unicode.hpp"
#include "tavrix/web/page_extract.hpp"

namespace tavrix::web {
namespace {

// RE2's \d and \s are ASCII only; these classes are the Unicode ones (decimal digits, and the
// White_Space property written out).
constexpr std::string_view kPricePattern =
    R"((₹|\$|€|£|INR|USD))"
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]?)"
    R"(\p{Nd}[\p{Nd},]*(?:\.\p{Nd}{1,2})?)";

const RE2& price_expression() {
  static const RE2 expression(kPricePattern);  // compiled once; RE2 is thread-safe
  return expression;
}

std::string currency_of(std::string_view matched) {
  const auto has = [&](std::string_view what) { return matched.find(what) != matched.npos; };
  if (has("₹") || has("INR")) return "INR";
  if (has("$") || has("USD")) return "USD";
  if (has("€")) return "EUR";
  return "GBP";
}

}  // namespace

std::optional<ExtractedPriceOffer> find_price_offer(std::string_view paragraph) {
  re2::StringPiece match;
  if (!price_expression().Match(re2::StringPiece(paragraph.data(), paragraph.size()), 0,
                                paragraph.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  const std::string_view matched(match.data(), match.size());
  return ExtractedPriceOffer{currency_of(matched), std::string(matched),
                             std::string(base::take_scalars(paragraph, kPriceContextChars))};
}

}  // namespace tavrix::web
