/*
 * Gives the model manager tests a loopback download source whose answers can be made to go wrong,
 * and a manager rooted in a temporary folder. A test builds the server from the file's bytes,
 * passes its address to catalog_serving so that the served model's row points there, and hands
 * that catalogue to a Library. Each request goes through handle, which copies the current settings
 * under the mutex, works out the start offset and then answers whole, in chunks or in timed
 * pieces. The setters take the same mutex, so a test may change the behaviour while the server
 * runs.
 */
#include "model_library_support.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "brain_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::testing {
namespace {

std::string_view as_text(const base::Bytes& bytes, std::size_t from = 0) {
  return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from};
}

// The first byte asked for by "bytes=N-".
std::optional<std::size_t> range_start(const tavrix::testing::RawRequest& request) {
  const auto range = request.header("range");
  if (!range || !range->starts_with("bytes=")) return std::nullopt;
  std::size_t first = 0;
  const char* begin = range->data() + 6;
  // Parsing stops at the first non-digit, so "bytes=500-" gives 500 and an end position after the
  // dash is ignored. A suffix range such as "bytes=-500" gives nothing, because an unsigned
  // from_chars does not accept a minus sign.
  if (std::from_chars(begin, range->data() + range->size(), first).ec != std::errc()) {
    return std::nullopt;
  }
  return first;
}

// Frames one HTTP chunk: the length in hex, then the data, each closed by CRLF. The 16 bytes of
// "trailing garbage" become "10", CRLF, the text, CRLF.
std::string chunk_of(std::string_view bytes) {
  char size[32];
  const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
  return std::string(size, end) + "\r\n" + std::string(bytes) + "\r\n";
}

}  // namespace

ModelFileServer::ModelFileServer(base::Bytes content)
    : content_(std::move(content)),
      server_(std::make_unique<tavrix::testing::RawHttpServer>(
          [this](const auto& request, auto& connection) { handle(request, connection); })) {}

void ModelFileServer::set_mode(Serve mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void ModelFileServer::set_drip(std::size_t piece, std::chrono::milliseconds gap) {
  std::lock_guard lock(mutex_);
  piece_ = piece;
  gap_ = gap;
}

void ModelFileServer::after_sending(std::size_t bytes, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_after_ = bytes;
  hook_ = std::move(hook);
}

std::vector<std::string> ModelFileServer::ranges() const {
  std::vector<std::string> out;
  for (const auto& request : server_->requests()) {
    // Only requests for the file itself count, so the first hop through /moved adds no entry.
    if (request.target == "/model.bin") out.push_back(request.header("range").value_or(""));
  }
  return out;
}

void ModelFileServer::handle(const tavrix::testing::RawRequest& request,
                             tavrix::testing::RawConnection& connection) {
  Serve mode;
  std::size_t piece = 0;
  std::chrono::milliseconds gap{};
  {
    // The settings are copied once per request, so a body already on its way keeps its mode and
    // pace when a setter is called; the change applies from the next request.
    std::lock_guard lock(mutex_);
    mode = mode_;
    piece = piece_;
    gap = gap_;
  }
  if (request.target == "/moved") {
    connection.send("HTTP/1.1 302 Found\r\nLocation: /model.bin\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (request.target != "/model.bin" || mode == Serve::NotFound) {
    connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    return;
  }
  const std::size_t size = content_.size();
  const auto asked = range_start(request);
  if (mode == Serve::Unsatisfiable && asked) {
    connection.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Clamping to the size keeps as_text from computing a negative length when the offset lies past
  // the end. In a 1000-byte file, "bytes=400-" starts at 400 and "bytes=4000-" at 1000.
  std::size_t from = asked && mode != Serve::IgnoreRange ? std::min(*asked, size) : 0;
  if (mode == Serve::WrongRange) from = 0;
  // A 206 needs a nonzero start, so "bytes=0-" gets a plain 200. WrongRange is the exception: it
  // answers any parsed range with a 206 that starts at 0.
  std::string head = from != 0 || (mode == Serve::WrongRange && asked)
                         ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                               std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                               std::to_string(size) + "\r\n"
                         : std::string("HTTP/1.1 200 OK\r\n");
  if (mode == Serve::Chunked || mode == Serve::Overlong) {
    if (!connection.send(head + "Transfer-Encoding: chunked\r\n\r\n")) return;
    for (std::size_t at = from; at < size; at += 100'000) {
      const std::size_t n = std::min<std::size_t>(100'000, size - at);
      if (!connection.send(chunk_of(as_text(content_, at).substr(0, n)))) return;
    }
    if (mode == Serve::Overlong && !connection.send(chunk_of("trailing garbage"))) return;
    connection.send("0\r\n\r\n");
    return;
  }
  head += "Content-Length: " + std::to_string(size - from) + "\r\n\r\n";
  if (!connection.send(head)) return;
  if (mode != Serve::Drip) {
    connection.send(as_text(content_, from));
    return;
  }
  std::size_t sent = 0;
  for (std::size_t at = from; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (!connection.send(as_text(content_, at).substr(0, n))) return;
    sent += n;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is taken out of the member under the lock, which makes it run once, and is called
      // after the lock is released, so it may call the setters itself. The count covers this
      // response, not the file offset: with 16384-byte pieces and a threshold of 40000 it fires
      // after the third piece, at 49152.
      if (hook_ && sent >= hook_after_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    if (!connection.pause(gap)) return;
  }
}

ModelCatalogSource catalog_serving(const std::string& url, const base::Bytes& content,
                                   const std::optional<std::string>& digest) {
  // Digest and size are worked out here and captured by value, so the content need not outlive the
  // returned source.
  const std::string sha = digest.value_or(base::sha256_hex(content));
  const std::uint64_t size = content.size();
  return [url, sha, size] {
    std::vector<ModelCatalogEntry> rows = builtin_model_catalog();
    for (auto& row : rows) {
      if (row.id != kServedModel) continue;
      row.download_url = url;
      row.download_bytes = size;
      row.expected_sha256 = sha;
    }
    return rows;
  };
}

Library::Library(ModelCatalogSource catalog, ModelHttpTimeouts timeouts) {
  // The folder is declared before the manager, so it exists when the manager is built and outlives
  // it.
  manager = std::make_unique<ModelManager>(
      dir / "models", ModelManagerOptions{.catalog = std::move(catalog), .timeouts = timeouts});
}

ModelCatalogEntry Library::entry(std::string_view id) const {
  auto found = manager->find_entry(id);
  if (!found) throw std::runtime_error("no catalogue row " + std::string(id));
  return *found;
}

std::filesystem::path Library::plaintext(std::string_view id) const {
  return manager->plaintext_path(entry(id));
}

std::filesystem::path Library::package(std::string_view id) const {
  return manager->package_path(entry(id));
}

std::filesystem::path Library::partial(std::string_view id) const {
  return manager->partial_download_path(entry(id));
}

std::optional<base::Bytes> Library::open_package(std::string_view id) const {
  auto key = manager->key_store().load_model_key(id);
  if (!key) return std::nullopt;
  // Decryption refuses an output path that already exists, so each call uses a fresh name. The
  // copy lies beside the models folder, not in it, and is removed once read.
  const std::filesystem::path out = dir / ("opened-" + base::new_uuid_v4());
  if (!decrypt_package_stream(package(id), key->view(), out)) return std::nullopt;
  base::Bytes bytes = read_bytes(out);
  std::filesystem::remove(out);
  return bytes;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // With an error code a folder that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // The status of the entry itself is asked for, so a symbolic link is left out even when it
    // points to a regular file.
    if (std::filesystem::is_regular_file(entry.symlink_status())) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrix::brain::testing
