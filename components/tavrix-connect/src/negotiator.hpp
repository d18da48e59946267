#pragma once

// One multistream-select negotiation, dialer or listener side, fed with received bytes.

#include <functional>
#include <string>
#include <string_view>

#include "multistream.hpp"

namespace tavrix::connect::multistream {

class Negotiator {
 public:
  enum class Status {
    NeedMore,   // waiting for more bytes
    Agreed,     // the protocol is settled; bytes after it belong to the protocol
    Refused,    // (dialer) the listener answered "na"
    Violation,  // malformed or oversized message, or too many proposals
  };

  // The dialer proposes `protocol`; initial_output() is the header and the proposal, sent in
  // one write.
  static Negotiator dialer(std::string protocol);
  // The listener agrees to the first proposal `supported` accepts and answers "na" otherwise.
  static Negotiator listener(std::function<bool(std::string_view)> supported);

  [[nodiscard]] base::Bytes initial_output() const;
  // Reads messages from data[pos...], advancing pos past what it used and appending replies to
  // `out`. Stops at the end of the negotiation: the rest is the protocol's.
  Status feed(base::ByteView data, std::size_t& pos, base::Bytes& out);
  [[nodiscard]] const std::string& protocol() const { return protocol_; }

 private:
  bool dialer_ = true;
  bool header_seen_ = false;
  int proposals_ = 0;
  std::string protocol_;
  std::function<bool(std::string_view)> supported_;
};

}  // namespace tavrix::connect::multistream
