/*
 * Sends a text note to one peer as a compact JSON payload of kind sync_note, stamped with the
 * current UTC time.
 */
#include "tavrix/base/json.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {

CoreResult<connect::P2PMessageEnvelope> TavrixCore::send_note(std::string_view peer_id,
                                                              std::string_view note) const {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["note"] = std::string(note);
  payload["timestamp"] = base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero);
  auto sent = connect_->send_direct_payload(peer_id, "sync_note", base::dump_compact(payload));
  // The connect error becomes a CoreError, so callers handle one error type.
  if (!sent) return std::unexpected(CoreError(std::move(sent.error())));
  return std::move(*sent);
}

}  // namespace tavrix::core
