// The device's peer identity file reader (load_or_create_identity), over whatever lies at the
// path: the file's bytes as they are, read directly or through a link. A file that decodes as a
// private key gives exactly that pair; any other file (also one far larger than a key) gives a
// fresh pair for this run and is left untouched, as is a link's target; no file gives a fresh
// pair written there, which the next start reads back as the same pair.
//
// Input: a control byte (bit 0: the file is reached through a link; bit 1: no file at all), then
// the file's bytes.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/identity_file.hpp"

namespace connect = tavrix::connect;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrix::fuzz::ScratchDir scratch("identity_file");
  scratch.clear();
  const fs::path path = scratch.path() / connect::kIdentityFileName;
  const fs::path target = scratch.path() / "kept-elsewhere.key";

  tavrix::fuzz::ByteReader in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view bytes = in.rest();
  const bool through_link = (control & 1) != 0;
  const bool no_file = (control & 2) != 0;
  if (!no_file) {
    const fs::path file = through_link ? target : path;
    tavrix::fuzz::write_whole(file, bytes);
    if (through_link) fs::create_symlink(target, path);
  }

  const auto pair = connect::load_or_create_identity(path);
  FUZZ_CHECK(pair.has_value(), pair.error().message());

  if (no_file) {
    struct stat info {};
    FUZZ_CHECK(
        ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600,
        "no private identity file written");
    const auto again = connect::load_or_create_identity(path);
    FUZZ_CHECK(again && again->public_key() == pair->public_key(), "the stored pair differs");
    return 0;
  }
  // The file is never rewritten, whatever it holds.
  FUZZ_CHECK(tavrix::fuzz::read_whole(through_link ? target : path) == bytes,
             "the identity file changed");
  FUZZ_CHECK(!through_link || fs::is_symlink(path), "the link was replaced");
  std::optional<connect::Ed25519Keypair> decoded;
  if (bytes.size() <= 4096) {
    if (auto key = connect::decode_private_key(tavrix::base::as_bytes(bytes))) {
      decoded.emplace(std::move(*key));
    }
  }
  if (decoded) {
    FUZZ_CHECK(pair->public_key() == decoded->public_key(), "not the stored pair");
  } else {
    // A fresh pair each time: two reads of an unusable file do not agree.
    const auto again = connect::load_or_create_identity(path);
    FUZZ_CHECK(again && again->public_key() != pair->public_key(), "an unusable file gave a pair");
  }
  return 0;
}
