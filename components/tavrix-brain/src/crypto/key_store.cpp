#include "tavrix/brain/key_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <tuple>
#include <utility>

#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/brain/secure_wipe.hpp"

namespace tavrix::brain {
namespace {

constexpr std::string_view kMasterKeyFile = "master.key";
constexpr std::string_view kWrappedKeySuffix = ".key.enc";
constexpr std::size_t kWrappedKeySize = base::kAeadNonceSize + kModelKeySize + base::kAeadTagSize;
// Wrapped key files are 60 bytes; anything far larger is not read into memory.
constexpr std::size_t kKeyFileReadLimit = 4096;

// Serialises first-time creation (and replacement) of master keys within the process, so two
// threads that both find no key cannot each store one. Guards no data, only that section.
std::mutex g_master_key_creation;

enum class MasterKeyState { Present, Missing, WrongLength };

struct MasterKeyRead {
  MasterKeyState state = MasterKeyState::Missing;
  base::SecretBytes key;
};

// Reads the master key file, through a symbolic link when it is one. A link to a missing file is
// an Io error, never a missing key: replacing it would orphan every wrapped key.
CryptoResult<MasterKeyRead> read_master_key(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, kKeyFileReadLimit, base::FinalLink::Follow);
  if (!bytes) {
    const base::Error& error = bytes.error();
    if ((error.kind() == base::ErrorKind::NotFound || error.sys_errno() == ENOENT) &&
        !base::is_dangling_link(path)) {
      return MasterKeyRead{};
    }
    if (error.kind() == base::ErrorKind::TooLarge) {
      return MasterKeyRead{.state = MasterKeyState::WrongLength, .key = {}};
    }
    return std::unexpected(ModelCryptoError::io(error));
  }
  MasterKeyRead read{.state = MasterKeyState::WrongLength, .key = {}};
  if (bytes->size() == kModelKeySize) {
    read.state = MasterKeyState::Present;
    read.key = base::SecretBytes(*bytes);
  }
  base::secure_zero(*bytes);
  return read;
}

ModelCryptoError errno_error(int code) {
  return ModelCryptoError::io(base::Error::from_errno(code));
}

// Writes `key` to a fresh 0600 file beside `target` and flushes it; returns its path.
CryptoResult<std::filesystem::path> write_temporary_key(const std::filesystem::path& target,
                                                        base::ByteView key) {
  auto suffix = base::random_bytes(8);
  if (!suffix) return std::unexpected(ModelCryptoError::io(suffix.error()));
  std::filesystem::path temp = target;
  temp += ".";
  temp += base::hex_encode(*suffix);
  temp += ".tmp";
  auto written = base::write_file_exclusive(temp, key, 0600);
  if (!written) {
    (void)::unlink(temp.c_str());
    return std::unexpected(ModelCryptoError::io(written.error()));
  }
  return temp;
}

// Publishes a complete key file at `target` only if nothing is there yet. Returns false when
// another creator got there first.
CryptoResult<bool> publish_exclusive(const std::filesystem::path& target, base::ByteView key) {
  std::filesystem::path temp = TAVRIX_TRY(write_temporary_key(target, key));
  // link() never replaces, and the file it publishes is already whole.
  int rc = ::link(temp.c_str(), target.c_str());
  int link_errno = errno;
  (void)::unlink(temp.c_str());
  if (rc == 0) return true;
  if (link_errno == EEXIST) return false;
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS) {
    return std::unexpected(errno_error(link_errno));
  }
  // A file system without hard links: create in place, exclusively.
  auto created = base::write_file_exclusive(target, key, 0600);
  if (created) return true;
  if (created.error().kind() == base::ErrorKind::AlreadyExists) return false;
  return std::unexpected(ModelCryptoError::io(created.error()));
}

// Whether any wrapped model key lies in the folder: a master key they depend on must not be
// replaced.
bool has_wrapped_keys(const std::filesystem::path& keys_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(keys_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(kWrappedKeySuffix)) return true;
  }
  return false;
}

CryptoResult<void> replace_key_file(const std::filesystem::path& target, base::ByteView key) {
  std::filesystem::path temp = TAVRIX_TRY(write_temporary_key(target, key));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(errno_error(code));
  }
  return {};
}

}  // namespace

std::string sanitize_key_file_stem(std::string_view model_id) {
  std::string stem;
  for (char32_t c : base::decode_utf8(model_id)) {
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                c == U'-';
    stem.push_back(keep ? static_cast<char>(c) : '_');
  }
  return stem;
}

std::filesystem::path PlatformKeyStore::model_key_path(std::string_view model_id) const {
  return keys_dir_ / (sanitize_key_file_stem(model_id) + std::string(kWrappedKeySuffix));
}

CryptoResult<MasterKey> PlatformKeyStore::get_or_create_master_key() const {
  const std::filesystem::path path = keys_dir_ / kMasterKeyFile;
  MasterKeyRead found = TAVRIX_TRY(read_master_key(path));
  if (found.state == MasterKeyState::Present) {
    return MasterKey{.key = std::move(found.key), .backend = std::string(kLocalKeystoreLabel)};
  }

  std::lock_guard lock(g_master_key_creation);
  for (;;) {
    // Another thread may have stored a key while this one waited.
    found = TAVRIX_TRY(read_master_key(path));
    if (found.state == MasterKeyState::Present) {
      return MasterKey{.key = std::move(found.key), .backend = std::string(kLocalKeystoreLabel)};
    }
    base::SecretBytes key(kModelKeySize);
    if (auto drawn = base::random_bytes(key.span()); !drawn) {
      return std::unexpected(ModelCryptoError::io(drawn.error()));
    }
    if (found.state == MasterKeyState::WrongLength) {
      if (has_wrapped_keys(keys_dir_)) {
        return std::unexpected(
            ModelCryptoError::keystore("Invalid master key length (wrapped model keys exist)"));
      }
      TAVRIX_TRY(replace_key_file(path, key.view()));
    } else if (!TAVRIX_TRY(publish_exclusive(path, key.view()))) {
      continue;  // another process stored one first: read the winner's key
    }
    std::ignore = base::fsync_dir(keys_dir_);
    return MasterKey{.key = std::move(key), .backend = std::string(kLocalKeystoreLabel)};
  }
}

StagedModelKey::StagedModelKey(StagedModelKey&& other) noexcept
    : temp_path_(std::exchange(other.temp_path_, {})),
      final_path_(std::move(other.final_path_)),
      backend_(std::move(other.backend_)) {}

StagedModelKey::~StagedModelKey() {
  if (!temp_path_.empty()) std::ignore = secure_wipe_and_remove(temp_path_);
}

CryptoResult<void> StagedModelKey::commit() {
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return std::unexpected(errno_error(errno));
  }
  temp_path_.clear();
  std::ignore = base::fsync_dir(final_path_.parent_path());
  return {};
}

CryptoResult<StagedModelKey> PlatformKeyStore::stage_model_key(std::string_view model_id,
                                                               base::ByteView model_key) const {
  if (model_key.size() != kModelKeySize) return std::unexpected(ModelCryptoError::aead());
  MasterKey master = TAVRIX_TRY(get_or_create_master_key());

  base::Bytes wrapped(kWrappedKeySize);
  auto nonce = std::span(wrapped).first(base::kAeadNonceSize);
  if (auto drawn = base::random_bytes(nonce); !drawn) {
    return std::unexpected(ModelCryptoError::io(drawn.error()));
  }
  auto sealed = base::aead_seal_into(master.key.view(), nonce, model_key, base::as_bytes(model_id),
                                     std::span(wrapped).subspan(base::kAeadNonceSize));
  if (!sealed) return std::unexpected(ModelCryptoError::aead());

  // Whole and flushed before it can be renamed into place: a crash never leaves a torn key file.
  const std::filesystem::path target = model_key_path(model_id);
  std::filesystem::path temp = TAVRIX_TRY(write_temporary_key(target, wrapped));
  return StagedModelKey(std::move(temp), target, std::move(master.backend));
}

CryptoResult<std::string> PlatformKeyStore::wrap_and_store_model_key(
    std::string_view model_id, base::ByteView model_key) const {
  StagedModelKey staged = TAVRIX_TRY(stage_model_key(model_id, model_key));
  TAVRIX_TRY(staged.commit());
  return staged.backend();
}

CryptoResult<base::SecretBytes> PlatformKeyStore::load_model_key(std::string_view model_id) const {
  const std::filesystem::path path = model_key_path(model_id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(ModelCryptoError::keystore("No sealed encryption key found for model " +
                                                      std::string(model_id)));
  }
  auto bytes = base::read_file(path, kKeyFileReadLimit);
  if (!bytes) {
    // Far too long to be a wrapped key: it could never authenticate.
    if (bytes.error().kind() == base::ErrorKind::TooLarge) {
      return std::unexpected(ModelCryptoError::aead());
    }
    return std::unexpected(ModelCryptoError::io(bytes.error()));
  }
  if (bytes->size() <= 43) {
    return std::unexpected(ModelCryptoError::keystore("Corrupted wrapped key file"));
  }
  MasterKey master = TAVRIX_TRY(get_or_create_master_key());

  base::ByteView all = *bytes;
  base::ByteView sealed = all.subspan(base::kAeadNonceSize);
  base::SecretBytes key(sealed.size() - base::kAeadTagSize);
  auto opened = base::aead_open_into(master.key.view(), all.first(base::kAeadNonceSize), sealed,
                                     base::as_bytes(model_id), key.span());
  if (!opened) return std::unexpected(ModelCryptoError::aead());
  if (key.size() != kModelKeySize) {
    return std::unexpected(ModelCryptoError::keystore("Invalid unwrapped DEK length"));
  }
  return key;
}

void PlatformKeyStore::delete_model_key(std::string_view model_id) const {
  std::ignore = secure_wipe_and_remove(model_key_path(model_id));
}

}  // namespace tavrix::brain
