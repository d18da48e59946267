// The data folder's lock file, read by a second start to name the running instance that holds
// the folder (a file anyone with access to the folder can change). A reading is a process id
// from 1 to the largest pid_t, and the text is exactly its decimal form with no leading zero,
// optionally followed by one line feed: the form the holder writes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/core/instance_lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrix::fuzz::as_text(data, size);
  const auto holder = tavrix::core::parse_lock_holder(text);
  if (!holder) return 0;
  FUZZ_CHECK(*holder > 0);
  const std::string written = std::to_string(*holder);
  FUZZ_CHECK(text == written || text == written + "\n", written);
  return 0;
}
