#include "call_dispatch.hpp"

#include <string>
#include <utility>

#include "rpc_request.hpp"

namespace tavrix::bridge {

void decode_and_dispatch(ServerState& state, const std::shared_ptr<CallTicket>& ticket,
                         const std::string& body, const std::shared_ptr<CallReply>& reply) {
  try {
    // Answered "stopping" while it waited for a call thread: not even read.
    if (ticket->withdrawn()) return;
    auto read = desktop::read_rpc_request_unless_out_of_memory(body);
    // Memory ran out while the body was decoded: nothing ran, the body may be fine, and the
    // client may try again later.
    if (!read) return reply->refuse(503, std::string(desktop::kCallOutOfMemory));
    auto& request = *read;
    if (!request) return reply->refuse(400, std::move(request.error()));
    if (state.stopping && ticket->withdraw()) return reply->refuse(503, std::string(kStopping));
    if (!ticket->dispatch()) return;
    if (!state.dispatcher.dispatch(request->cmd, std::move(request->args), reply, state.hub)) {
      reply->refuse(400, desktop::command_not_found_text(request->cmd));
    }
  } catch (...) {
    // Memory ran out elsewhere (even for the answer): this call's connection ends, nothing else.
    reply->abandon();
  }
}

}  // namespace tavrix::bridge
