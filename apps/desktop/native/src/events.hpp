#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::desktop {

// An event for the page: its name and its payload as compact JSON text.
struct Event {
  std::string name;
  std::string payload;

  bool operator==(const Event&) const = default;
};

inline constexpr std::string_view kChatTokenEvent = "chat-token";
inline constexpr std::string_view kDownloadProgressEvent = "model-download-progress";

// Where events go: every listener of the application (every web view of the window shell, every
// client of the loopback bridge). Implementations deliver in the order of the calls and may be
// called from any thread; a delivery may fail (throw), which the emitters below swallow.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const Event& event) = 0;
};

// An event sink that drops everything, for calls made without a listener.
EventSink& no_events();

// "chat-token" with the token as a JSON string (escaping only; invalid UTF-8 becomes U+FFFD).
Event chat_token_event(std::string_view token);

// "model-download-progress" with {model_id, downloaded_bytes, total_bytes (null when unknown),
// percent}: downloaded ÷ total × 100 in double precision, neither cut nor clamped, and 0 when the
// total is unknown or 0.
Event download_progress_event(std::string_view model_id, std::uint64_t downloaded_bytes,
                              std::optional<std::uint64_t> total_bytes);

// Build and deliver; a failure to build or deliver is dropped without a trace. Any thread.
void emit_chat_token(EventSink& sink, std::string_view token) noexcept;
void emit_download_progress(EventSink& sink, std::string_view model_id,
                            std::uint64_t downloaded_bytes,
                            std::optional<std::uint64_t> total_bytes) noexcept;

}  // namespace tavrix::desktop
