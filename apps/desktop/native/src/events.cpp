/*
 * Turns chat tokens and download byte counts into named events with a compact JSON payload, and
 * delivers them to a sink. The emit functions build and deliver within one try block, so a failure
 * in either step ends there and the caller's work goes on.
 */
#include "events.hpp"

#include "tavrix/base/json.hpp"

namespace tavrix::desktop {
namespace {

class DroppingSink final : public EventSink {
 public:
  void deliver(const Event& /*event*/) override {}
};

}  // namespace

EventSink& no_events() {
  // Built on first use, which C++ makes thread-safe; it has no state, so callers can share it.
  static DroppingSink sink;
  return sink;
}

Event chat_token_event(std::string_view token) {
  return Event{std::string(kChatTokenEvent), base::dump_compact(base::Json(std::string(token)))};
}

Event download_progress_event(std::string_view model_id, std::uint64_t downloaded_bytes,
                              std::optional<std::uint64_t> total_bytes) {
  double percent = 0.0;
  if (total_bytes && *total_bytes != 0) {
    // Converted before dividing, since integer division would drop the fraction: 50 of 200 gives
    // 25.0, and 300 of 200 gives 150.0.
    percent = static_cast<double>(downloaded_bytes) / static_cast<double>(*total_bytes) * 100.0;
  }
  base::OrderedJson payload = base::OrderedJson::object();
  payload["model_id"] = std::string(model_id);
  payload["downloaded_bytes"] = downloaded_bytes;
  payload["total_bytes"] = base::json_optional(total_bytes);
  payload["percent"] = percent;
  return Event{std::string(kDownloadProgressEvent), base::dump_compact(payload)};
}

void emit_chat_token(EventSink& sink, std::string_view token) noexcept {
  try {
    sink.deliver(chat_token_event(token));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lost event is not the caller's failure
  }
}

void emit_download_progress(EventSink& sink, std::string_view model_id,
                            std::uint64_t downloaded_bytes,
                            std::optional<std::uint64_t> total_bytes) noexcept {
  try {
    sink.deliver(download_progress_event(model_id, downloaded_bytes, total_bytes));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lost event is not the caller's failure
  }
}

}  // namespace tavrix::desktop
