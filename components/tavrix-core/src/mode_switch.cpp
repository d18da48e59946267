#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {

CoreResult<CoreSnapshot> TavrixCore::set_operating_mode(base::OperatingMode mode) {
  {
    // One switch at a time: interleaved, a switch to p2p could start the node after a switch
    // away from it had already stopped it.
    std::lock_guard one_switch(mode_switch_mutex_);
    operating_mode_->replace(mode);
    const std::string_view name = base::operating_mode_name(mode);
    if (auto stored = memory_->set_preference("operating_mode", name); !stored) {
      // The mode has changed in memory; a node left running would outlive p2p.
      if (mode != base::OperatingMode::P2P) connect_->stop_connect_node();
      return std::unexpected(stored.error());
    }
    if (mode == base::OperatingMode::P2P) {
      (void)guard_->set_permission(guard::PermissionScope::P2PSync, true);
      (void)connect_->start_connect_node(config_.connect_port);
    } else {
      connect_->stop_connect_node();
    }
    (void)guard_->record_audit("tavrix-core", "set_operating_mode",
                               guard::PermissionScope::SystemAdmin, guard::RiskLevel::SafeLocal,
                               "ok", base::Json{{"mode", name}});
  }
  return build_snapshot();
}

}  // namespace tavrix::core
