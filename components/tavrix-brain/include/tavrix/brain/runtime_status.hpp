#pragma once

#include <optional>
#include <string>

#include "tavrix/base/json.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/inference_config.hpp"

namespace tavrix::brain {

// The state of the local inference server as the interface shows it.
struct RuntimeStatus {
  bool running = false;  // the health probe's answer at the time of the report
  std::optional<std::string> active_model_id;
  std::optional<std::string> active_model_name;  // the catalogue name of the id
  bool encrypted_runtime_active = false;         // a decrypted runtime copy is held
  std::optional<std::string> endpoint;           // "http://127.0.0.1:<port>" while running
  bool binary_found = false;                     // the server, or else the command-line program
  std::optional<std::string> binary_path;        // the server's path when it exists
  std::optional<base::Timestamp> last_started_at;
  std::string key_backend;  // the label of the key store the models are sealed with
  RuntimeInferenceConfig active_inference_config;
  // Why no server can be started here: the text of the last start (or check) that found the
  // kernel's socket lookup unavailable (LlamaCppEngine::check_socket_lookup); null otherwise.
  std::optional<std::string> unavailable_reason;

  bool operator==(const RuntimeStatus&) const = default;
};

// The JSON object: the fields in declaration order, absent values as null, last_started_at as
// an RFC 3339 UTC text ending in "Z", the settings as their own object, unavailable_reason last.
base::OrderedJson serialize_runtime_status(const RuntimeStatus& status);

}  // namespace tavrix::brain
