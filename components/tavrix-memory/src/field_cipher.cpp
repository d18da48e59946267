#include "field_cipher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace tavrix::memory {

namespace {

// RFC 8439: a message may not reach 2^38 - 64 bytes.
constexpr std::uint64_t kMaxFieldBytes = (std::uint64_t{1} << 38) - 64;

bool is_missing(const base::Error& error) {
  return error.kind() == base::ErrorKind::NotFound || error.sys_errno() == ENOENT;
}

// A system failure on the key file, in the system's words.
MemoryError key_io_error(const base::Error& error) {
  return MemoryError::io(error.message());
}

// Reads the key file, through a symbolic link when it is one. nullopt when no file exists; Io
// for any other failure, including a file that does not hold exactly 32 bytes or a link to a
// missing file (both left as they are: rows may depend on the key).
MemoryResult<std::optional<base::SecretBytes>> read_key_file(const std::filesystem::path& path) {
  auto fd = base::open_read(path, base::FinalLink::Follow);
  if (!fd) {
    if (is_missing(fd.error()) && !base::is_dangling_link(path)) return std::nullopt;
    return std::unexpected(key_io_error(fd.error()));
  }
  base::SecretBytes buffer(base::kAeadKeySize + 1);
  auto count = base::read_some_full(fd->get(), buffer.span());
  if (!count) return std::unexpected(key_io_error(count.error()));
  if (*count != base::kAeadKeySize) {
    return std::unexpected(MemoryError::io(fmt::format(
        "memory key file {}: holds {} bytes, expected exactly {}; left unchanged", path.string(),
        *count > base::kAeadKeySize ? "more than 32" : std::to_string(*count),
        base::kAeadKeySize)));
  }
  return base::SecretBytes(buffer.view().first(base::kAeadKeySize));
}

// Publishes `key` at `path` only if nothing is there: the bytes go to a private temporary file
// (0600, exclusive) which is then hard-linked into place, so no reader ever sees a partial key and
// two first users cannot both write one. Returns false when another key won the race. Falls back
// to exclusive creation in place where the file system has no hard links.
MemoryResult<bool> publish_new_key(const std::filesystem::path& path,
                                   const base::SecretBytes& key) {
  std::filesystem::path temp = path;
  temp += ".new-" + base::new_uuid_v4();
  {
    auto fd = base::create_exclusive(temp, 0600);
    if (!fd) return std::unexpected(key_io_error(fd.error()));
    auto written = base::write_all(fd->get(), key.view());
    if (written) written = base::fsync_fd(fd->get());
    if (!written) {
      ::unlink(temp.c_str());
      return std::unexpected(key_io_error(written.error()));
    }
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    (void)base::fsync_dir(path.parent_path().empty() ? "." : path.parent_path());
    return true;
  }
  if (link_errno == EEXIST) return false;
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != EXDEV &&
      link_errno != EMLINK) {
    return std::unexpected(MemoryError::io(base::os_error_text(link_errno)));
  }
  auto created = base::write_file_exclusive(path, key.view(), 0600);
  if (created) return true;
  if (created.error().kind() == base::ErrorKind::AlreadyExists) return false;
  return std::unexpected(key_io_error(created.error()));
}

}  // namespace

MemoryResult<base::Bytes> seal_field(base::ByteView key, base::ByteView nonce,
                                     std::string_view text) {
  if (text.size() >= kMaxFieldBytes) return std::unexpected(MemoryError::crypto());
  auto sealed = base::aead_seal(key, nonce, base::as_bytes(text), {});
  if (!sealed) return std::unexpected(MemoryError::crypto());
  return std::move(*sealed);
}

MemoryResult<std::string> open_field(base::ByteView key, base::ByteView nonce,
                                     base::ByteView sealed) {
  if (nonce.size() != base::kAeadNonceSize || sealed.size() < base::kAeadTagSize) {
    return std::unexpected(MemoryError::crypto());
  }
  auto plain = base::aead_open(key, nonce, sealed, {});
  if (!plain) return std::unexpected(MemoryError::crypto());
  std::string text(plain->begin(), plain->end());
  base::secure_zero(*plain);
  if (!base::is_valid_utf8(text)) {
    base::secure_zero(text.data(), text.size());
    return std::unexpected(MemoryError::crypto());
  }
  return text;
}

MemoryResult<base::SecretBytes> TavrixMemory::ensure_key() const {
  // Two rounds cover losing the creation race to another user of the same file.
  for (int round = 0; round < 2; ++round) {
    auto existing = read_key_file(key_path_);
    if (!existing) return std::unexpected(std::move(existing).error());
    if (*existing) return std::move(**existing);

    base::SecretBytes fresh(base::kAeadKeySize);
    if (auto drawn = base::random_bytes(fresh.span()); !drawn) {
      return std::unexpected(key_io_error(drawn.error()));
    }
    auto published = publish_new_key(key_path_, fresh);
    if (!published) return std::unexpected(std::move(published).error());
    if (*published) return fresh;
  }
  return std::unexpected(MemoryError::io(
      fmt::format("memory key file {}: created and removed while being read", key_path_.string())));
}

MemoryResult<EncryptedField> TavrixMemory::encrypt_field(std::string_view text) const {
  auto key = ensure_key();
  if (!key) return std::unexpected(std::move(key).error());
  EncryptedField field;
  field.nonce.resize(base::kAeadNonceSize);
  if (!base::random_bytes(field.nonce)) return std::unexpected(MemoryError::crypto());
  auto sealed = seal_field(key->view(), field.nonce, text);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  field.ciphertext = std::move(*sealed);
  return field;
}

MemoryResult<std::string> TavrixMemory::decrypt_field(base::ByteView nonce,
                                                      base::ByteView ciphertext) const {
  if (nonce.size() != base::kAeadNonceSize) return std::unexpected(MemoryError::crypto());
  auto key = ensure_key();
  if (!key) return std::unexpected(std::move(key).error());
  return open_field(key->view(), nonce, ciphertext);
}

}  // namespace tavrix::memory
