#pragma once

#include <string>
#include <vector>

#include "tavrix/web/web_records.hpp"

namespace tavrix::agent {

// What the last web search of one run of the step loop found: the query as sent, the search
// results and the pages fetched from the first of them. A run starts without one; each search
// that reaches the result page replaces it, and later document and e-mail steps of the same run
// read it. A plain value.
struct ResearchContext {
  std::string query;
  std::vector<web::SearchResultItem> results;
  std::vector<web::WebPageExtract> extracts;
};

}  // namespace tavrix::agent
