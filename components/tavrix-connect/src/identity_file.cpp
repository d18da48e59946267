#include "tavrix/connect/identity_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "tavrix/base/files.hpp"

namespace tavrix::connect {

namespace {

// A PrivateKey protobuf of an Ed25519 pair is 68 bytes; nothing near this size is a key.
constexpr std::size_t kMaxIdentityFileBytes = 4096;

ConnectResult<Ed25519Keypair> fresh_pair() {
  auto pair = Ed25519Keypair::generate();
  if (!pair) return std::unexpected(ConnectNodeError::peer(pair.error().message()));
  return std::move(*pair);
}

}  // namespace

ConnectResult<Ed25519Keypair> load_or_create_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    Ed25519Keypair pair = TAVRIX_TRY(fresh_pair());
    const base::SecretBytes encoded = encode_private_key(pair);
    // Exclusive and without following a link; a failed write removes what it made.
    (void)base::write_file_exclusive(path, encoded.view(), 0600);
    return pair;
  }

  auto bytes = base::read_file(path, kMaxIdentityFileBytes, base::FinalLink::Follow);
  if (!bytes) {
    if (bytes.error().kind() == base::ErrorKind::TooLarge) return fresh_pair();
    const int code = bytes.error().sys_errno();
    return std::unexpected(code != 0 ? ConnectNodeError::io(code)
                                     : ConnectNodeError::io(bytes.error().message()));
  }
  const base::SecretBytes secret(*bytes);
  base::secure_zero(*bytes);
  auto decoded = decode_private_key(secret.view());
  if (!decoded) return fresh_pair();
  return std::move(*decoded);
}

}  // namespace tavrix::connect
