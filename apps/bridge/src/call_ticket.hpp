#pragma once

#include <atomic>

namespace tavrix::bridge {

// One call between its body and its answer. It is either handed to the dispatcher, and then
// answered with what the command answers, or withdrawn by the server's stop and answered
// "stopping", never both: whichever of dispatch() and withdraw() comes first wins. Any thread.
class CallTicket {
 public:
  // Whether the call may go to the dispatcher (false: it was withdrawn).
  bool dispatch() { return move_from_pending(Stage::Dispatched); }
  // Whether the call may be answered "stopping" (false: it is with the dispatcher already).
  bool withdraw() { return move_from_pending(Stage::Withdrawn); }
  [[nodiscard]] bool withdrawn() const { return stage_ == Stage::Withdrawn; }

 private:
  enum class Stage { Pending, Dispatched, Withdrawn };
  bool move_from_pending(Stage next) {
    Stage expected = Stage::Pending;
    return stage_.compare_exchange_strong(expected, next);
  }
  std::atomic<Stage> stage_ = Stage::Pending;
};

}  // namespace tavrix::bridge
