#pragma once

#include <memory>
#include <string>

#include "call_ticket.hpp"
#include "dispatcher.hpp"
#include "server_state.hpp"

namespace tavrix::bridge {

// Where a call's outcome goes, from whichever thread has it: the command's own answer (resolve,
// reject: the dispatcher's Responder), a refusal before the call ran, or the end of the
// connection without an answer.
class CallReply : public desktop::Responder {
 public:
  virtual void refuse(unsigned status, std::string text) = 0;
  virtual void abandon() = 0;
};

// Decodes a call's body ({cmd, args}) and hands the call to the dispatcher with `reply` as its
// responder, unless the stop withdrew it first; a malformed body or an unknown command is
// refused with 400, a call the stop finds still here with 503. Runs on the connection's strand
// or on a call thread. Memory running out while the body is decoded refuses the call with 503
// (its body may be fine); any other exception abandons it.
void decode_and_dispatch(ServerState& state, const std::shared_ptr<CallTicket>& ticket,
                         const std::string& body, const std::shared_ptr<CallReply>& reply);

}  // namespace tavrix::bridge
