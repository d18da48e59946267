/*
 * Runs either side of protocol negotiation over bytes the caller moves. The caller sends
 * initial_output, then passes received data to feed until it returns something other than
 * NeedMore; the header and proposal state lasts between calls.
 */
#include "negotiator.hpp"

namespace tavrix::connect::multistream {

Negotiator Negotiator::dialer(std::string protocol) {
  Negotiator n;
  n.protocol_ = std::move(protocol);
  return n;
}

Negotiator Negotiator::listener(std::function<bool(std::string_view)> supported) {
  Negotiator n;
  n.dialer_ = false;
  n.supported_ = std::move(supported);
  return n;
}

base::Bytes Negotiator::initial_output() const {
  base::Bytes out;
  append_message(out, kHeader);
  // The dialer proposes without waiting for the peer's header.
  if (dialer_) append_message(out, protocol_);
  return out;
}

Negotiator::Status Negotiator::feed(base::ByteView data, std::size_t& pos, base::Bytes& out) {
  std::string text;
  while (true) {
    switch (parse_message(data, pos, text)) {
      case ParseStatus::NeedMore:
        return Status::NeedMore;
      case ParseStatus::Invalid:
        return Status::Violation;
      case ParseStatus::Ok:
        break;
    }
    if (!header_seen_) {
      if (text != kHeader) return Status::Violation;
      header_seen_ = true;
      continue;
    }
    if (dialer_) {
      // Returning here leaves `pos` just behind the agreed message, so the bytes that follow
      // remain for the caller.
      if (text == protocol_) return Status::Agreed;
      if (text == kNotAvailable) return Status::Refused;
      return Status::Violation;
    }
    if (supported_(text)) {
      protocol_ = text;
      append_message(out, text);
      return Status::Agreed;
    }
    // Counted before the test: sixteen proposals get "na", the seventeenth ends the negotiation.
    if (++proposals_ > kMaxProposals) return Status::Violation;
    append_message(out, kNotAvailable);
  }
}

}  // namespace tavrix::connect::multistream
