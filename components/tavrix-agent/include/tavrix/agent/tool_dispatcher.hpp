#pragma once

#include <cstddef>

#include "tavrix/agent/plan_steps.hpp"

namespace tavrix::agent {

// The importance of a note the memory_remember tool stores.
inline constexpr float kRememberedNoteImportance = 0.85F;
// Web research reads at most this many search results and fetches at most this many of them.
inline constexpr std::size_t kMaxSearchResults = 5;
inline constexpr std::size_t kMaxFetchedPages = 2;
// The model call that writes a document: its token limit and temperature.
inline constexpr unsigned kDocumentMaxTokens = 500;
inline constexpr float kDocumentTemperature = 0.3F;

// The outcome of a p2p_sync step when the running node knows no peer: "No mDNS peer discovered
// on local network yet.", unsuccessful and unverified, no artifacts, no limitation.
StepOutcome no_peer_outcome();

}  // namespace tavrix::agent
