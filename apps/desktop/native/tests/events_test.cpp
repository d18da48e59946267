/*
 * Checks how the two kinds of event are built and how they are sent. The builders turn a token or
 * a download's numbers into an event with a fixed name and a JSON payload, compared here by exact
 * text where form or key order matters. The emit functions build the same events and pass them to
 * a sink, and must not let a sink's exception reach the code that emits.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "recording.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::desktop {
namespace {

TEST(ChatTokenEventTest, TokenArrivesAsTheSameTextInAJsonString) {
  for (std::string token : {"plain", "say \"hi\"", "back\\slash", "line\nbreak\ttab", "", "€ ✓"}) {
    const Event event = chat_token_event(token);
    EXPECT_EQ(event.name, "chat-token");
    EXPECT_EQ(base::Json::parse(event.payload), base::Json(token)) << event.payload;
  }
  EXPECT_EQ(chat_token_event("a\"b\n").payload, R"("a\"b\n")");
  // Broken UTF-8 from a model still gives a readable payload.
  EXPECT_EQ(chat_token_event("ok\xff").payload, "\"ok\xEF\xBF\xBD\"");
}

TEST(DownloadProgressEventTest, PayloadKeysInOrderWithPercentComputedHere) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::string payload;
  };
  // The percent is downloaded / total * 100: 512 of 2048 gives 25.0. An unknown or zero total
  // gives 0.0 instead of a division by zero, and 3 of 2 stays at 150.0, so nothing caps it. The
  // digits for 1 of 3 depend on dividing first; 100.0 / 3 would end in 36.
  const Case cases[] = {
      {512, 2048, R"({"model_id":"m1","downloaded_bytes":512,"total_bytes":2048,"percent":25.0})"},
      {512, std::nullopt,
       R"({"model_id":"m1","downloaded_bytes":512,"total_bytes":null,"percent":0.0})"},
      {512, 0, R"({"model_id":"m1","downloaded_bytes":512,"total_bytes":0,"percent":0.0})"},
      {3, 2, R"({"model_id":"m1","downloaded_bytes":3,"total_bytes":2,"percent":150.0})"},
      {1, 3,
       R"({"model_id":"m1","downloaded_bytes":1,"total_bytes":3,"percent":33.33333333333333})"},
  };
  for (const Case& c : cases) {
    const Event event = download_progress_event("m1", c.downloaded, c.total);
    EXPECT_EQ(event.name, "model-download-progress");
    EXPECT_EQ(event.payload, c.payload);
  }
}

TEST(EmitTest, DeliversInCallOrderAndSwallowsFailedDeliveries) {
  testing::RecordingSink sink;
  emit_chat_token(sink, "one");
  emit_download_progress(sink, "m", 1, 2);
  emit_chat_token(sink, "two");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], chat_token_event("one"));
  EXPECT_EQ(events[1], download_progress_event("m", 1, 2));
  EXPECT_EQ(events[2], chat_token_event("two"));

  class Closed final : public EventSink {
   public:
    void deliver(const Event& /*event*/) override { throw std::runtime_error("no web view"); }
  } closed;
  // A token emitted to a sink that throws is lost and the caller carries on.
  EXPECT_NO_THROW(emit_chat_token(closed, "lost"));
  EXPECT_NO_THROW(emit_download_progress(closed, "m", 1, std::nullopt));
  EXPECT_NO_THROW(emit_chat_token(no_events(), "lost"));
}

}  // namespace
}  // namespace tavrix::desktop
