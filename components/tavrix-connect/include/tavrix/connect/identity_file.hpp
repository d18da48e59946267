#pragma once

#include <filesystem>
#include <string_view>

#include "tavrix/connect/error.hpp"
#include "tavrix/connect/identity.hpp"

namespace tavrix::connect {

// The file name of the device's peer identity inside the data folder.
inline constexpr std::string_view kIdentityFileName = "p2p_ed25519.key";

// The device's peer identity from its file (the key pair in the PrivateKey protobuf encoding).
//  - No file (its metadata cannot be read): a new pair, written as a new file created with mode
//    0600 in its open call (never through a link). If that write fails, nothing of it is left
//    and the pair serves this run only.
//  - A file, read through a symbolic link: its pair. A file that does not decode (or is far
//    larger than a key) gives a new pair for this run only; the file is left untouched.
// Fails with Io when an existing file cannot be read (a folder at the path, for instance), and
// with Peer when no key pair can be generated.
ConnectResult<Ed25519Keypair> load_or_create_identity(const std::filesystem::path& path);

}  // namespace tavrix::connect
