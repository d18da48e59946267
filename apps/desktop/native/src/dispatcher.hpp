#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "command_args.hpp"
#include "command_table.hpp"
#include "events.hpp"
#include "tavrix/base/json.hpp"
#include "worker_pool.hpp"

namespace tavrix::desktop {

// What a call answers: the compact JSON text of its result, or the display text it is rejected
// with.
using CommandAnswer = std::expected<std::string, std::string>;

// Settles one call. The dispatcher calls exactly one of the two, once, from the call's worker
// thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

// Runs a call whose arguments are decoded: waits for the shared core (building it on first use)
// and runs the command's body with it. Called on the call's own worker thread, possibly on many
// at once; may block for as long as the command takes.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `events` reaches every listener of the application (chat tokens, download progress).
  virtual CommandAnswer run(Command command, const CommandArgs& args, EventSink& events) = 0;
};

// The text a caller gets for a name that is none of the commands (the name cut when long).
std::string command_not_found_text(std::string_view name);

// Matches command names and runs each call on a worker of its own: decode the arguments
// (a faulty call is rejected here, before the core is built), then hand the call to the runner
// and settle the responder with its answer. Holds no state between calls.
class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<CommandRunner> runner);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;
  // Waits for the calls still running.
  ~CommandDispatcher();

  // Returns false, starting nothing, when `name` is none of the commands (the caller rejects
  // with command_not_found_text). Otherwise starts the call and returns true at once; the
  // responder is settled later. Never blocks, never throws; any thread.
  bool dispatch(std::string_view name, base::Json args, std::shared_ptr<Responder> responder,
                std::shared_ptr<EventSink> events);

  // Blocks until no call is running.
  void wait_idle();
  // The same, giving up after `limit`; whether no call is running.
  bool wait_idle_for(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;  // guards running
    std::condition_variable idle;
    std::size_t running = 0;
  };

  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<State> state_;
  // Last: its destruction, which waits for the workers, comes first.
  WorkerPool workers_;
};

}  // namespace tavrix::desktop
