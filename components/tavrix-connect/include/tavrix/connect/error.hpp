#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrix::connect {

// The companion link's error. Three kinds, each with its display text:
//   Io          "I/O error: {}"  (the operating system's description and number)
//   P2PDisabled "P2P disabled unless OperatingMode is P2P"
//   Peer        "Peer error: {}" (any other failure of the stack, a peer identity or a channel)
class ConnectNodeError {
 public:
  enum class Kind { Io, P2PDisabled, Peer };

  // An operating-system failure: "Permission denied (os error 13)".
  static ConnectNodeError io(int sys_errno);
  // An I/O failure described by a ready text.
  static ConnectNodeError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ConnectNodeError p2p_disabled() { return {Kind::P2PDisabled, {}}; }
  static ConnectNodeError peer(std::string detail) { return {Kind::Peer, std::move(detail)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text inside the placeholder (empty for P2PDisabled).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The display text.
  [[nodiscard]] std::string message() const;

 private:
  ConnectNodeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <typename T>
using ConnectResult = std::expected<T, ConnectNodeError>;

}  // namespace tavrix::connect
