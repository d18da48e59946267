// The key store's readers: the master key file and a model's wrapped key file, built from the
// input with valid framing where the input asks for it (a genuine seal of any length, under the
// master key or another one, for the model id or another id), raw bytes, links, folders and
// missing files in either place, read by loading the model key or by the master key's reader
// alone. The outcome is the one the store promises, to the error text:
// a missing key file is "No sealed encryption key found for model {id}", one of 43 bytes or fewer
// "Corrupted wrapped key file", a master key of the wrong length beside wrapped keys
// "Invalid master key length (wrapped model keys exist)", a seal of the wrong length "Invalid
// unwrapped DEK length", and only a seal under the master key for exactly this id opens, to the
// sealed bytes. The master key file is only ever created where there was none or replaced where
// its length is wrong and no wrapped key lies beside it; otherwise it is left as it was.
//
// Input: master form, key file form, flags (another wrapped key, the master key reader alone), then
// the forms' bytes (see below), then the model id (up to the first '\n', at most 100 bytes).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/key_store.hpp"

namespace {

namespace brain = tavrix::brain;
namespace base = tavrix::base;
namespace fs = std::filesystem;

constexpr std::size_t kMaxIdBytes = 100;

enum class MasterForm { Genuine, Bytes, Missing, LinkToGenuine, DanglingLink, Folder };
constexpr int kMasterForms = 6;
enum class KeyForm { Sealed, Raw, Missing, LinkToSealed, Folder };
constexpr int kKeyForms = 5;

base::Bytes fill(std::uint8_t value) {
  return base::Bytes(32, value);
}

base::Bytes take(tavrix::fuzz::ByteReader& in, std::size_t n) {
  base::Bytes out;
  for (std::size_t i = 0; i < n && !in.empty(); ++i) out.push_back(in.byte());
  return out;
}

void write_file(const fs::path& path, base::ByteView bytes) {
  tavrix::fuzz::write_whole(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

base::Bytes read_bytes(const fs::path& path) {
  const std::string text = tavrix::fuzz::read_whole(path);
  return base::Bytes(text.begin(), text.end());
}

// What a call must give.
struct Expected {
  std::optional<brain::ModelCryptoErrorKind> kind;  // none: the key opens
  std::string message;                              // checked when not empty
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrix::fuzz::ScratchDir scratch("key_store");
  scratch.clear();
  const fs::path keys = scratch.path() / "keys";
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(keys);
  fs::create_directories(elsewhere);
  const brain::PlatformKeyStore store(keys);
  const fs::path master_path = keys / "master.key";

  tavrix::fuzz::ByteReader in(data, size);
  const auto master_form = static_cast<MasterForm>(in.byte() % kMasterForms);
  const auto key_form = static_cast<KeyForm>(in.byte() % kKeyForms);
  const std::uint8_t flags = in.byte();
  const bool other_wrapped_key = (flags & 1) != 0;
  const bool master_only = (flags & 2) != 0;  // the master key's reader alone

  // The master key file.
  const base::Bytes genuine = fill(0x11);
  base::Bytes master_bytes;  // what the file holds, when there is one to read
  switch (master_form) {
    case MasterForm::Genuine:
      master_bytes = genuine;
      write_file(master_path, master_bytes);
      break;
    case MasterForm::Bytes:
      master_bytes = take(in, in.byte());
      write_file(master_path, master_bytes);
      break;
    case MasterForm::Missing:
      break;
    case MasterForm::LinkToGenuine:
      master_bytes = genuine;
      write_file(elsewhere / "master", master_bytes);
      fs::create_symlink(elsewhere / "master", master_path);
      break;
    case MasterForm::DanglingLink:
      fs::create_symlink(elsewhere / "gone", master_path);
      break;
    case MasterForm::Folder:
      fs::create_directory(master_path);
      break;
  }

  // The model's key file: a seal (nonce, sealing key, associated data, plaintext) or raw bytes.
  base::Bytes key_bytes;
  bool sealed_with_master = false;
  bool sealed_for_id = false;
  base::Bytes plaintext;
  const bool sealed = key_form == KeyForm::Sealed || key_form == KeyForm::LinkToSealed;
  bool sealed_for_other_id = false;
  base::Bytes nonce;
  if (sealed) {
    nonce = take(in, base::kAeadNonceSize);
    nonce.resize(base::kAeadNonceSize);
    sealed_with_master = (in.byte() & 1) == 0;
    sealed_for_other_id = (in.byte() & 1) != 0;
    plaintext = take(in, in.byte() % 81);
  } else if (key_form == KeyForm::Raw) {
    const std::size_t n = (std::size_t{in.byte()} << 8) | in.byte();
    key_bytes = take(in, n);
  }
  std::string model_id(in.until('\n').substr(0, kMaxIdBytes));
  if (sealed) {
    sealed_for_id = !sealed_for_other_id;
    const std::string ad = sealed_for_other_id ? model_id + "x" : model_id;
    auto seal = base::aead_seal(sealed_with_master ? genuine : fill(0x22), nonce, plaintext,
                                base::as_bytes(ad));
    FUZZ_CHECK(seal.has_value());
    key_bytes = nonce;
    key_bytes.insert(key_bytes.end(), seal->begin(), seal->end());
  }
  const fs::path key_path = store.model_key_path(model_id);
  switch (key_form) {
    case KeyForm::Sealed:
    case KeyForm::Raw:
      write_file(key_path, key_bytes);
      break;
    case KeyForm::Missing:
      break;
    case KeyForm::LinkToSealed:
      write_file(elsewhere / "model", key_bytes);
      fs::create_symlink(elsewhere / "model", key_path);
      break;
    case KeyForm::Folder:
      fs::create_directory(key_path);
      break;
  }
  if (other_wrapped_key) write_file(keys / "other-model.key.enc", fill(0x33));

  // What the store promises, step by step.
  Expected expected;
  bool master_may_appear = false;   // created where there was none
  bool master_may_replace = false;  // replaced: the wrong length, no wrapped key beside it
  const auto keystore = [](std::string text) {
    return Expected{brain::ModelCryptoErrorKind::Keystore, std::move(text)};
  };
  const auto io = [] { return Expected{brain::ModelCryptoErrorKind::Io, ""}; };
  // get_or_create_master_key, with or without wrapped keys in the folder.
  const auto master_outcome = [&](bool wrapped_keys) {
    if (master_form == MasterForm::DanglingLink || master_form == MasterForm::Folder) return io();
    if (master_form == MasterForm::Missing) {
      master_may_appear = true;
    } else if (master_bytes.size() != 32) {
      if (wrapped_keys) return keystore("Invalid master key length (wrapped model keys exist)");
      master_may_replace = true;
    }
    return Expected{};
  };
  if (master_only) {
    // Any entry named like a wrapped key counts, whatever it is.
    expected = master_outcome(other_wrapped_key || key_form != KeyForm::Missing);
  } else if (key_form == KeyForm::Missing) {
    expected = keystore("No sealed encryption key found for model " + model_id);
  } else if (key_form == KeyForm::LinkToSealed || key_form == KeyForm::Folder) {
    expected = io();  // a model key is never read through a link
  } else if (key_bytes.size() <= 43) {
    expected = keystore("Corrupted wrapped key file");
  } else if (expected = master_outcome(true); !expected.kind) {
    const bool opens = key_form == KeyForm::Sealed && sealed_with_master && sealed_for_id &&
                       master_form != MasterForm::Missing && master_bytes == genuine;
    if (!opens) {
      expected = {brain::ModelCryptoErrorKind::Aead, ""};
    } else if (plaintext.size() != 32) {
      expected = keystore("Invalid unwrapped DEK length");
    }
  }

  std::optional<std::string> error;
  std::optional<brain::ModelCryptoErrorKind> kind;
  if (master_only) {
    auto master = store.get_or_create_master_key();
    if (master) {
      FUZZ_CHECK(master->key.view().size() == 32 &&
                 master->backend == brain::PlatformKeyStore::kLocalKeystoreLabel);
      const bool kept = master_bytes.size() == 32;
      FUZZ_CHECK(
          !kept || std::equal(master_bytes.begin(), master_bytes.end(), master->key.view().begin()),
          "not the stored master key");
      FUZZ_CHECK(kept || read_bytes(master_path) ==
                             base::Bytes(master->key.view().begin(), master->key.view().end()),
                 "the new master key is not the stored one");
    } else {
      error = master.error().message();
      kind = master.error().kind();
    }
  } else {
    auto key = store.load_model_key(model_id);
    if (key) {
      FUZZ_CHECK(!expected.kind, "a key file unwrapped that must not");
      FUZZ_CHECK(base::Bytes(key->view().begin(), key->view().end()) == plaintext,
                 "the key is not the sealed one");
    } else {
      error = key.error().message();
      kind = key.error().kind();
    }
  }
  if (expected.kind) {
    FUZZ_CHECK(kind == expected.kind, error.value_or("no error"));
    FUZZ_CHECK(error->ends_with(expected.message), *error);
  } else {
    FUZZ_CHECK(!kind, *error);
  }

  // The master key file: as it was, or a new one (32 bytes, mode 0600) where there was none or
  // where the wrong length stood alone.
  struct stat info {};
  if (master_may_replace) {
    FUZZ_CHECK(::lstat(master_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                   (info.st_mode & 0777) == 0600 && info.st_size == 32,
               "no new master key in place of the wrong one");
  } else if (master_form == MasterForm::Missing) {
    if (master_may_appear) {
      FUZZ_CHECK(::lstat(master_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                     (info.st_mode & 0777) == 0600 && info.st_size == 32,
                 "no new master key");
    } else {
      FUZZ_CHECK(::lstat(master_path.c_str(), &info) != 0, "a master key appeared");
    }
  } else if (master_form == MasterForm::DanglingLink) {
    FUZZ_CHECK(fs::is_symlink(master_path) && !fs::exists(master_path), "the link was replaced");
  } else if (master_form == MasterForm::Folder) {
    FUZZ_CHECK(fs::is_directory(master_path), "the folder was replaced");
  } else {
    FUZZ_CHECK(read_bytes(master_path) == master_bytes, "the master key changed");
    FUZZ_CHECK(master_form != MasterForm::LinkToGenuine || fs::is_symlink(master_path),
               "the master key's link was replaced");
  }
  return 0;
}
