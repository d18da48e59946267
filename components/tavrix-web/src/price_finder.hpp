#pragma once

#include <optional>
#include <string_view>

#include "tavrix/web/web_records.hpp"

namespace tavrix::web {

// The first price mention in `paragraph` (leftmost, then longest by the expression's greedy
// parts): a currency sign or code (₹ $ € £ INR USD), an optional white-space character, a
// digit, further digits and commas, and optionally a point with one or two digits; digits and
// white space are Unicode's. The offer's context is the paragraph's first 140 characters.
std::optional<ExtractedPriceOffer> find_price_offer(std::string_view paragraph);

}  // namespace tavrix::web
