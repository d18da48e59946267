#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tavrix/brain/brain_error.hpp"
#include "tavrix/brain/chat.hpp"

namespace tavrix::brain {

// A chat backend. Both operations block on network I/O (run them on worker threads) and may
// run on any number of threads at once.
class BrainProvider {
 public:
  virtual ~BrainProvider() = default;

  // One non-streamed completion of the conversation `messages` after the system prompt, at most
  // `max_tokens` tokens at `temperature`. Fails with a brain error (Http) when no usable reply
  // arrives.
  virtual BrainResult<ChatReply> chat(std::string_view system_prompt,
                                      std::span<const ChatMessage> messages,
                                      std::uint32_t max_tokens, float temperature) = 0;

  // True when the backend answers its health probe with a success status. Never fails.
  virtual bool health() = 0;
};

}  // namespace tavrix::brain
