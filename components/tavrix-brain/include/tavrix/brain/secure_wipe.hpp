#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tavrix/brain/model_crypto_error.hpp"

namespace tavrix::brain {

// At most this many zero bytes are written at each end of a wiped file.
inline constexpr std::uint64_t kWipeSpan = 4ULL * 1024 * 1024;

// Overwrites a file's head with zeros (the first 4 MiB, the whole file when smaller) and, for
// files above 8 MiB, also its last 4 MiB; flushes the zeroed ranges to the disk (not the rest of
// the file, whose pages not yet written back then never reach it) and removes the path.
// Zeroing and flushing failures are silent; only the removal's failure is returned (Io). A
// missing path is a success. A symbolic link (or any entry that is not a regular file) is never
// opened or followed: it is only unlinked. Blocking; any thread.
CryptoResult<void> secure_wipe_and_remove(const std::filesystem::path& path);

// The same for the entry `name` of the open folder `dir_fd`, so a folder swapped for a link
// while the wipe runs is never followed.
CryptoResult<void> secure_wipe_and_remove_at(int dir_fd, const std::string& name);

}  // namespace tavrix::brain
