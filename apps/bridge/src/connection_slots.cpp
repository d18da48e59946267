/*
 * Books connection ids so that the live ones stay within capacity: open() admits and may pick one
 * to evict, headed() protects an id from that, closed() frees its entry.
 */
#include "connection_slots.hpp"

namespace tavrix::bridge {

ConnectionSlots::Admission ConnectionSlots::open() {
  Admission admission;
  // With capacity 2 and headless ids 1 and 2, open() evicts 1 and admits 3: three entries, one
  // evicted, two live. At four entries it refuses until one is closed.
  const std::size_t live = open_.size() - evicted_;
  if (live >= capacity_) {
    if (headless_.empty() || open_.size() >= 2 * capacity_) return admission;
    const Id oldest = *headless_.begin();
    headless_.erase(headless_.begin());
    open_[oldest].evicted = true;
    ++evicted_;
    admission.evict = oldest;
  }
  const Id id = next_id_++;
  open_.emplace(id, Slot{});
  headless_.insert(id);
  admission.id = id;
  return admission;
}

void ConnectionSlots::headed(Id id) {
  const auto slot = open_.find(id);
  if (slot == open_.end() || !slot->second.headless) return;
  slot->second.headless = false;
  headless_.erase(id);
}

void ConnectionSlots::closed(Id id) {
  const auto slot = open_.find(id);
  if (slot == open_.end()) return;
  if (slot->second.evicted) --evicted_;
  if (slot->second.headless) headless_.erase(id);
  open_.erase(slot);
}

}  // namespace tavrix::bridge
