#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/brain/model_router.hpp"

namespace tavrix::agent::detail {

// What the router is told about the request and this machine: the diagnostics' platform and
// memory; on battery when the power source, lower-cased, contains "battery"; throttled when the
// thermal state, lower-cased, contains "throttled" (a mild "Throttle" does not count). Pure.
brain::RoutingContext routing_context(std::string_view request,
                                      const brain::DeviceDiagnostics& diagnostics,
                                      std::optional<std::string> active_model_id,
                                      brain::PerformancePreference preference);

}  // namespace tavrix::agent::detail
