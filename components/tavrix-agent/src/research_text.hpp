#pragma once

// The texts built from a research context: the web step's summary, the Markdown report a
// document is written from, and the e-mail body that stands in for a blank one.

#include <string>

#include "tavrix/agent/research_context.hpp"

namespace tavrix::agent {

// "Retrieved {n} live search results for '{query}':\n" and one "• {title} — {url}\n  {snippet}"
// entry per result (joined by line feeds), then "\nExtracted pricing from {title}: {offers}" for
// each page with price offers. For a context with at least one result.
std::string research_summary(const ResearchContext& research);

// "## Research Query: {query}\n\n### Sources\n", one "- [{title}]({url}) — {snippet}\n" per
// result, then per page "\n### {title}\n{text}\n" and its "#### Price Mentions" list.
std::string research_report_markdown(const ResearchContext& research);

// "Summary report for '{query}':\n\n" and one "- {title}: {snippet} ({url})" line per result.
std::string research_email_body(const ResearchContext& research);

}  // namespace tavrix::agent
