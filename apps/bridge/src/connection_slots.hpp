#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

namespace tavrix::bridge {

// The bound on a server's open connections, and who makes room at it. A connection whose first
// request head has not come yet (a local process needs no token to open one) never keeps out a
// new one: at the bound, the oldest such connection is closed to make room. Only when every
// slot is held by a connection that has sent a head is a new connection refused.
//
// Not thread-safe: the caller holds its own lock around every call.
class ConnectionSlots {
 public:
  using Id = std::uint64_t;

  // `capacity` connections are open at most, besides those already told to close.
  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

  struct Admission {
    std::optional<Id> id;     // the new connection's slot; none: refuse it
    std::optional<Id> evict;  // the connection to close to make room
  };
  // A new connection asks for a slot. A connection told to close keeps counting towards a hard
  // ceiling of twice the capacity until `closed`, so descriptors stay bounded however fast
  // connections come.
  Admission open();
  // The connection's first head has come (whatever it asked): it no longer makes room.
  void headed(Id id);
  // The connection has ended; its slot is free. Ids no longer open are ignored.
  void closed(Id id);

  [[nodiscard]] std::size_t open_count() const { return open_.size(); }

 private:
  struct Slot {
    bool headless = true;
    bool evicted = false;
  };

  std::size_t capacity_;
  Id next_id_ = 1;
  std::unordered_map<Id, Slot> open_;
  std::set<Id> headless_;    // ids without a head yet, oldest (smallest) first
  std::size_t evicted_ = 0;  // told to close, not yet closed
};

}  // namespace tavrix::bridge
