#pragma once

// A model library in a temporary folder whose catalogue points at a loopback server of the test
// serving a generated model file.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/testing/raw_http_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain::testing {

// How the server answers GET /model.bin (GET /moved always redirects there).
enum class Serve {
  Ranges,         // 206 with Content-Range for "Range: bytes=N-", else 200
  IgnoreRange,    // always 200 with the whole file
  Unsatisfiable,  // 416 whenever a Range is asked for, else 200
  WrongRange,     // 206 starting at byte 0 whatever was asked for
  Chunked,        // chunked bodies without Content-Length; honours ranges
  Drip,           // as Ranges, the body in small pieces with pauses
  NotFound,       // 404
  Overlong,       // chunked 200 body with extra bytes after the file
};

// Serves `content` on 127.0.0.1. Thread-safe.
class ModelFileServer {
 public:
  explicit ModelFileServer(base::Bytes content);

  void set_mode(Serve mode);
  // Drip pieces: `piece` bytes every `gap`.
  void set_drip(std::size_t piece, std::chrono::milliseconds gap);
  // Runs `hook` once on the server's thread, in Drip mode, as soon as at least `bytes` of a
  // body have been sent and before the next piece goes out.
  void after_sending(std::size_t bytes, std::function<void()> hook);

  [[nodiscard]] std::string url(std::string_view path = "/model.bin") const {
    return server_->url(path);
  }
  [[nodiscard]] const base::Bytes& content() const { return content_; }
  // The Range header of every request so far ("" when there was none), in order.
  [[nodiscard]] std::vector<std::string> ranges() const;
  [[nodiscard]] std::vector<tavrix::testing::RawRequest> requests() const {
    return server_->requests();
  }

 private:
  void handle(const tavrix::testing::RawRequest& request,
              tavrix::testing::RawConnection& connection);

  const base::Bytes content_;
  mutable std::mutex mutex_;  // guards mode_, piece_ and gap_
  Serve mode_ = Serve::Ranges;
  std::size_t piece_ = 16 * 1024;
  std::chrono::milliseconds gap_{5};
  std::size_t hook_after_ = 0;
  std::function<void()> hook_;
  std::unique_ptr<tavrix::testing::RawHttpServer> server_;  // last: stops before the rest goes
};

// The built-in catalogue with the nano row pointing at `url`, sized and digested for `content`
// (or with `digest` when given). Other rows keep their real addresses and are never fetched.
ModelCatalogSource catalog_serving(const std::string& url, const base::Bytes& content,
                                   const std::optional<std::string>& digest = std::nullopt);

inline constexpr std::string_view kServedModel = "dovra-tavrix-nano";

// A model library rooted in its own temporary folder.
struct Library {
  explicit Library(ModelCatalogSource catalog = {}, ModelHttpTimeouts timeouts = {});

  [[nodiscard]] ModelCatalogEntry entry(std::string_view id = kServedModel) const;
  [[nodiscard]] std::filesystem::path plaintext(std::string_view id = kServedModel) const;
  [[nodiscard]] std::filesystem::path package(std::string_view id = kServedModel) const;
  [[nodiscard]] std::filesystem::path partial(std::string_view id = kServedModel) const;
  // Decrypts the model's package with its stored key; empty on any failure.
  [[nodiscard]] std::optional<base::Bytes> open_package(std::string_view id = kServedModel) const;

  tavrix::testing::TempDir dir;
  std::unique_ptr<ModelManager> manager;
};

// Names of the regular files in a folder, sorted ("" entries for none).
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace tavrix::brain::testing
