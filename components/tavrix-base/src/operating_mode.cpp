/*
 * Reads an operating mode from a JSON value by its name, passing on the error when
 * read_unit_variant fails.
 */
#include "tavrix/base/operating_mode.hpp"

#include <cstddef>

#include "tavrix/base/json.hpp"

namespace tavrix::base {

Result<OperatingMode> read_operating_mode(const Json& value) {
  // Must keep the order of kAllOperatingModes, which is indexed with the position found here.
  static constexpr std::array<std::string_view, kAllOperatingModes.size()> kNames = {
      operating_mode_name(OperatingMode::Offline), operating_mode_name(OperatingMode::Online),
      operating_mode_name(OperatingMode::P2P)};
  const std::size_t index = TAVRIX_TRY(read_unit_variant(value, kNames));
  return kAllOperatingModes[index];
}

}  // namespace tavrix::base
