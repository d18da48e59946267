/*
 * Drives a dispatcher from a command's name and JSON arguments to the answer its responder gets.
 * The fixture joins it to a fake runner and a recording sink; call() dispatches, blocks until the
 * responder is settled and returns the outcome as text starting with "ok " or "error ". The tests
 * then look at what the fake runner counted and stored, which tells a call refused while decoding
 * from one that reached the runner. The last test brings its own runner and dispatcher, because it
 * must have many calls open at once.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording.hpp"

namespace tavrix::desktop {
namespace {

using base::Json;

// A runner that stands in for the core: it records every call that gets past decoding and
// answers with a fixed reply.
class FakeRunner final : public CommandRunner {
 public:
  // The event goes out before the throw, so a call that fails still leaves one event in the sink.
  // The lock covers only the list and is released before the event is sent.
  CommandAnswer run(Command command, const CommandArgs& args, EventSink& events) override {
    {
      const std::lock_guard lock(mutex_);
      calls_.emplace_back(command, args);
    }
    ++runs;
    emit_chat_token(events, "ran");
    if (throw_on_run) throw std::runtime_error("boom");
    return reply;
  }

  // Returns a copy made under the lock, so the test can index it freely while holding no lock.
  std::vector<std::pair<Command, CommandArgs>> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  // Atomic because the test thread reads it without taking mutex_.
  std::atomic<int> runs = 0;
  // The text is the JSON of the result, so an untouched runner makes a good call show as "ok
  // null". Tests change reply and throw_on_run only while no call is running, as neither is
  // guarded.
  CommandAnswer reply = std::string("null");
  bool throw_on_run = false;

 private:
  std::mutex mutex_;  // guards calls_
  std::vector<std::pair<Command, CommandArgs>> calls_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Dispatches and waits for the answer; kRefused when no command has the name.
  // The answer as testing::shown gives it.
  std::string call(std::string_view name, const std::string& args) {
    // Each call gets its own responder, so an answer can't be mixed up with that of an earlier
    // call.
    auto responder = std::make_shared<testing::RecordingResponder>();
    // A name that is no command returns at once without wait(), since no answer will come for it.
    // The arguments are parsed here, so args must be well-formed JSON even for a call meant to be
    // refused.
    if (!dispatcher_.dispatch(name, Json::parse(args), responder, sink_)) {
      return std::string(kRefused);
    }
    return testing::shown(responder->wait());
  }

  // Starts with neither "ok " nor "error ", so it can't be mistaken for an answer.
  static constexpr std::string_view kRefused = "<not dispatched>";

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  // Declared last because it is built from runner_; being last, it is also destroyed first, while
  // the fixture still holds the runner and the sink.
  CommandDispatcher dispatcher_{runner_};
};

// A command's enum value is its row in the table: "get_snapshot" is row 0 and Command 0,
// "list_history" is row 46 and Command 46. A name added in the middle moves every later one, so
// the table, the enum and this list have to change together.
TEST_F(DispatcherTest, TheFortySevenNamesInTableOrder) {
  const std::vector<std::string_view> names = {
      "get_snapshot",
      "send_command",
      "interrupt_all",
      "set_learning_enabled",
      "update_memory",
      "export_memories_json",
      "list_learned_patterns",
      "clear_all_memories",
      "set_performance_preference",
      "get_performance_preference",
      "enqueue_background_task",
      "clear_history",
      "list_permissions",
      "set_permission",
      "list_trust_rules",
      "list_audit_logs",
      "list_tasks",
      "p2p_send_note",
      "check_device_compatibility",
      "request_macos_accessibility",
      "set_operating_mode",
      "cancel_task",
      "resolve_confirmation",
      "start_local_brain",
      "stop_local_brain",
      "list_models",
      "select_model",
      "deactivate_model",
      "download_model",
      "pause_download",
      "cancel_download",
      "list_download_statuses",
      "seal_model_encrypted",
      "delete_model",
      "check_model_updates",
      "verify_model_integrity",
      "get_legal_notices",
      "record_and_transcribe_mic",
      "transcribe_audio_base64",
      "list_voices",
      "speak_text",
      "stop_speaking",
      "update_voice_config",
      "list_memories",
      "add_memory",
      "delete_memory",
      "list_history",
  };
  // Stops the test on a differing count, because the loop below indexes the table by positions in
  // this list.
  ASSERT_EQ(names.size(), kCommandCount);
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Checks both directions: the row gives the name, and looking up the name gives the row's
    // number back.
    EXPECT_EQ(command_table()[k].name, names[k]);
    EXPECT_EQ(find_command(names[k]), static_cast<Command>(k));
  }
}

TEST_F(DispatcherTest, NamesThatAreNotCommandsStartNothing) {
  // Matching is by exact bytes: case, hyphens, spaces and line ends all count. Real names run from
  // 10 to 27 bytes and none has 24, so the entries of 9, 24 and 28 bytes try lengths that no
  // command has, while the others come close to a real name. The explicit 11 in the last entry
  // keeps the zero byte and the "ot" after it; without it the string would stop at "get_snap".
  const std::string refused[] = {"Get_snapshot",
                                 "get_Snapshot",
                                 "get-snapshot",
                                 "get_snapshot ",
                                 " get_snapshot",
                                 "get_snapshot\n",
                                 "getsnapshot",
                                 "",
                                 "list_task",  // 9 bytes
                                 std::string(24, 'a'),
                                 "list_download_status_xyz",  // 24 bytes
                                 "request_macos_accessibilit",
                                 std::string(28, 'x'),
                                 "request_macos_accessibility_",
                                 std::string("get_snap\0ot", 11)};
  for (const std::string& name : refused) {
    EXPECT_EQ(call(name, "{}"), kRefused) << '"' << name << '"';
  }
  // Waits before reading the counter, so that a call started by mistake would have been counted by
  // then.
  dispatcher_.wait_idle();
  EXPECT_EQ(runner_->runs, 0);
  EXPECT_EQ(command_not_found_text("get-snapshot"), "command get-snapshot not found");
  // The name is echoed in the message, so a huge one must be cut: 100000 bytes in, fewer than 200
  // out.
  EXPECT_LT(command_not_found_text(std::string(100000, 'x')).size(), 200U);
}

// Every faulty call is refused with its exact text before the runner (the core) is reached.
TEST_F(DispatcherTest, FaultyArgumentsAreRefusedBeforeTheCore) {
  // The text leaves out the "error " that shown() puts in front; the loop adds it.
  struct Case {
    std::string_view name;
    std::string args;
    std::string text;
  };
  const std::string modes = "one of `offline`, `online`, `p2p`";
  // Numbers are judged by their JSON form, not their value: 40.0 is refused although it is whole,
  // and -1 is an invalid value where 2.5 is an invalid type. 18446744073709551616 is 2^64, one
  // more than a u64 holds, so it arrives as a floating point number and is reported as one.
  // Arguments given as an array have no keys, so limit counts as missing. In the second
  // resolve_confirmation case taskId and approve have wrong types too, yet the missing sessionId
  // is named because it comes first in the table.
  const Case cases[] = {
      {"list_memories", "{}",
       "invalid args `limit` for command `list_memories`: command list_memories missing "
       "required key limit"},
      {"list_memories", R"({"limit":-1})",
       "invalid args `limit` for command `list_memories`: invalid value: integer `-1`, "
       "expected u64"},
      {"list_memories", R"({"limit":2.5})",
       "invalid args `limit` for command `list_memories`: invalid type: floating point `2.5`, "
       "expected u64"},
      {"list_memories", R"({"limit":40.0})",
       "invalid args `limit` for command `list_memories`: invalid type: floating point `40.0`, "
       "expected u64"},
      {"list_memories", R"({"limit":"40"})",
       "invalid args `limit` for command `list_memories`: invalid type: string \"40\", "
       "expected u64"},
      {"list_memories", R"({"limit":null})",
       "invalid args `limit` for command `list_memories`: invalid type: null, expected u64"},
      {"list_memories", "[40]",
       "invalid args `limit` for command `list_memories`: command list_memories missing "
       "required key limit"},
      {"set_learning_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_learning_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_learning_enabled", R"({"enabled":1})",
       "invalid args `enabled` for command `set_learning_enabled`: invalid type: integer `1`, "
       "expected a boolean"},
      // The first faulty parameter decides, in table order.
      {"resolve_confirmation", R"({"sessionId":"s","saveTrustRule":true})",
       "invalid args `taskId` for command `resolve_confirmation`: command resolve_confirmation "
       "missing required key taskId"},
      {"resolve_confirmation", R"({"taskId":5,"approve":"yes","saveTrustRule":true})",
       "invalid args `sessionId` for command `resolve_confirmation`: command "
       "resolve_confirmation missing required key sessionId"},
      {"add_memory", R"({"category":"c","tags":["a","b"],"content":"x"})",
       "invalid args `tags` for command `add_memory`: invalid type: sequence, expected a "
       "string"},
      {"send_command", R"({"sessionId":"s","input":"hi","speakReply":null})",
       "invalid args `speakReply` for command `send_command`: invalid type: null, expected a "
       "boolean"},
      {"set_operating_mode", R"({"mode":{"p2p":true}})",
       "invalid args `mode` for command `set_operating_mode`: invalid type: boolean `true`, "
       "expected unit"},
      {"set_operating_mode", R"({"mode":{"p2p":null,"online":null}})",
       "invalid args `mode` for command `set_operating_mode`: invalid value: map, expected map "
       "with a single key"},
      {"set_operating_mode", R"({"mode":{}})",
       "invalid args `mode` for command `set_operating_mode`: invalid value: map, expected map "
       "with a single key"},
      {"set_operating_mode", R"({"mode":2})",
       "invalid args `mode` for command `set_operating_mode`: invalid type: integer `2`, "
       "expected string or map"},
      {"set_operating_mode", R"({"mode":null})",
       "invalid args `mode` for command `set_operating_mode`: invalid type: null, expected "
       "string or map"},
      {"set_operating_mode", R"({"mode":"standby"})",
       "invalid args `mode` for command `set_operating_mode`: unknown variant `standby`, "
       "expected " +
           modes},
      {"set_operating_mode", R"({"mode":"Offline"})",
       "invalid args `mode` for command `set_operating_mode`: unknown variant `Offline`, "
       "expected " +
           modes},
      {"set_operating_mode", R"({"mode":""})",
       "invalid args `mode` for command `set_operating_mode`: unknown variant ``, expected " +
           modes},
      {"set_permission", R"({"scope":"p2p_sync","granted":true})",
       "invalid args `scope` for command `set_permission`: unknown variant `p2p_sync`, expected "
       "one of `microphone`, `speech_recognition`, `accessibility_input`, `app_launch`, "
       "`messaging_read`, `messaging_send`, `email_read`, `email_send`, `file_read`, "
       "`file_write`, `file_delete`, `web_browse`, `p2_p_sync`, `system_admin`"},
      {"enqueue_background_task", R"({"sessionId":"s","instruction":"i","priority":""})",
       "invalid args `priority` for command `enqueue_background_task`: unknown variant ``, "
       "expected one of `high`, `normal`, `low`"},
      {"update_voice_config", R"({"config":{"enabled":true,"selected_voice":"x"}})",
       "invalid args `config` for command `update_voice_config`: missing field `rate_wpm`"},
      {"record_and_transcribe_mic", R"({"seconds":-5})",
       "invalid args `seconds` for command `record_and_transcribe_mic`: invalid value: integer "
       "`-5`, expected u64"},
      {"list_history", R"({"sessionId":"s","limit":18446744073709551616})",
       "invalid args `limit` for command `list_history`: invalid type: floating point "
       "`1.8446744073709552e19`, expected u64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args), "error " + c.text) << c.args;
  }
  // Each call above has waited for its answer, so the count is final without wait_idle().
  EXPECT_EQ(runner_->runs, 0);
}

// Covers the forms that must be accepted: both ends of the u64 range, keys the command doesn't
// know, an optional value left out or null, and an enum written as a string or as a map with one
// key and null.
TEST_F(DispatcherTest, WellFormedCallsReachTheRunnerWithDecodedValues) {
  EXPECT_EQ(call("list_memories", R"({"limit":0})"), "ok null");
  EXPECT_EQ(call("list_memories", R"({"limit":18446744073709551615})"), "ok null");
  // get_snapshot takes no parameters, so both keys are ignored, even a limit that would be refused
  // elsewhere.
  EXPECT_EQ(call("get_snapshot", R"({"extra":1,"limit":"x"})"), "ok null");
  EXPECT_EQ(call("enqueue_background_task", R"({"sessionId":"s","instruction":"i"})"), "ok null");
  EXPECT_EQ(
      call("enqueue_background_task", R"({"sessionId":"s","instruction":"i","priority":null})"),
      "ok null");
  EXPECT_EQ(call("enqueue_background_task",
                 R"({"sessionId":"s","instruction":"i","priority":{"low":null}})"),
            "ok null");
  EXPECT_EQ(call("set_operating_mode", R"({"mode":"p2p"})"), "ok null");
  EXPECT_EQ(call("set_operating_mode", R"({"mode":{"p2p":null}})"), "ok null");
  // A config may also be an array, read by position: enabled, selected_voice, rate_wpm.
  EXPECT_EQ(call("update_voice_config", R"({"config":[false," Daniel ",200]})"), "ok null");
  EXPECT_EQ(call("add_memory", R"({"category":"","tags":" a ","content":""})"), "ok null");

  // call() waits for each answer before the next call starts, so the recorded order is the order
  // above.
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 10U);
  EXPECT_EQ(calls[0].first, Command::ListMemories);
  // The number given to count(), priority(), mode() and text() is the parameter's position in the
  // command's table row, counted from 0.
  EXPECT_EQ(calls[0].second.count(0), 0U);
  // The largest u64 must arrive exactly; a detour through a double would round it to 2^64.
  EXPECT_EQ(calls[1].second.count(0), 18446744073709551615U);
  EXPECT_EQ(calls[2].first, Command::GetSnapshot);
  EXPECT_EQ(calls[2].second.size(), 0U);
  // A missing priority and a null one both decode to nullopt, unlike the empty string, which is
  // refused as an unknown variant.
  EXPECT_EQ(calls[3].second.priority(2), std::nullopt);
  EXPECT_EQ(calls[4].second.priority(2), std::nullopt);
  EXPECT_EQ(calls[5].second.priority(2), agent::TaskPriority::Low);
  EXPECT_EQ(calls[6].second.mode(0), base::OperatingMode::P2P);
  EXPECT_EQ(calls[7].second.mode(0), base::OperatingMode::P2P);
  EXPECT_EQ(calls[8].second.voice_config(0), (voice::VoiceConfig{false, " Daniel ", 200}));
  EXPECT_EQ(calls[9].second.text(1), " a ");  // texts are passed on untrimmed
}

TEST_F(DispatcherTest, RunnerAnswersAndFailuresSettleTheCallOnce) {
  // An error from the runner is passed on word for word, with only shown()'s "error " in front.
  runner_->reply = std::unexpected(std::string("Memory error: SQLite error: disk I/O error"));
  EXPECT_EQ(call("clear_all_memories", "{}"), "error Memory error: SQLite error: disk I/O error");
  // The throw comes before the return, so the reply set above plays no part in the next call. The
  // exception becomes an answer, with "command failed: " before its text, instead of leaving the
  // caller waiting.
  runner_->throw_on_run = true;
  EXPECT_EQ(call("list_tasks", "{}"), "error command failed: boom");
  // The runner's events reach the caller's sink.
  dispatcher_.wait_idle();
  // One event from each of the two calls, the one that returned an error and the one that threw.
  EXPECT_EQ(sink_->events().size(), 2U);
}

TEST_F(DispatcherTest, CallsRunAtTheSameTimeEachWithItsOwnAnswer) {
  // Each call blocks until all of them have started: only concurrent workers get through.
  class Gate final : public CommandRunner {
   public:
    // n must equal the number of calls dispatched; with fewer calls the count would never reach
    // zero and each would sit out its time limit.
    explicit Gate(int n) : waiting_(n) {}
    CommandAnswer run(Command /*command*/, const CommandArgs& args,
                      EventSink& /*events*/) override {
      std::unique_lock lock(mutex_);
      // With 16 calls the first fifteen wait and the sixteenth brings the count to 0 and wakes
      // them. The predicate is checked again on every wake-up, so a spurious one lets nobody
      // through, and the limit of 30 seconds keeps a call from blocking for ever.
      if (--waiting_ == 0) all_in_.notify_all();
      all_in_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ == 0; });
      // Answers with the call's own limit, so an answer handed to the wrong responder would show.
      return std::to_string(args.count(0));
    }

   private:
    std::mutex mutex_;  // guards waiting_
    std::condition_variable all_in_;
    int waiting_;
  };
  constexpr int kCalls = 16;
  // A separate dispatcher, because the fixture's own is tied to the FakeRunner.
  CommandDispatcher dispatcher(std::make_shared<Gate>(kCalls));
  std::vector<std::shared_ptr<testing::RecordingResponder>> responders;
  for (int i = 0; i < kCalls; ++i) {
    responders.push_back(std::make_shared<testing::RecordingResponder>());
    // Nothing waits inside this loop: waiting for the first answer here would hold back the calls
    // that the Gate needs. The null sink stands for a caller that takes no events; the call has to
    // run all the same.
    ASSERT_TRUE(
        dispatcher.dispatch("list_memories", Json{{"limit", i}}, responders.back(), nullptr));
  }
  // The calls may finish in any order; waiting by index still pairs call 3 with "ok 3".
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(testing::shown(responders[i]->wait()), "ok " + std::to_string(i));
    EXPECT_EQ(responders[i]->settled_count(), 1);
  }
}

}  // namespace
}  // namespace tavrix::desktop
