/*
 * Converts a runtime status to a JSON object, working only from the values it is handed: it takes
 * no lock and does not probe the server.
 */
#include "tavrix/brain/runtime_status.hpp"

namespace tavrix::brain {

base::OrderedJson serialize_runtime_status(const RuntimeStatus& status) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["running"] = status.running;
  doc["active_model_id"] = base::json_optional(status.active_model_id);
  doc["active_model_name"] = base::json_optional(status.active_model_name);
  doc["encrypted_runtime_active"] = status.encrypted_runtime_active;
  doc["endpoint"] = base::json_optional(status.endpoint);
  doc["binary_found"] = status.binary_found;
  doc["binary_path"] = base::json_optional(status.binary_path);
  // The key is written even without a start time, as null, so a reader can tell "not started" from
  // a field that was left out.
  doc["last_started_at"] =
      status.last_started_at
          ? base::OrderedJson(base::format_rfc3339(*status.last_started_at, base::UtcSuffix::Z))
          : base::OrderedJson(nullptr);
  doc["key_backend"] = status.key_backend;
  doc["active_inference_config"] = serialize_inference_config(status.active_inference_config);
  doc["unavailable_reason"] = base::json_optional(status.unavailable_reason);
  return doc;
}

}  // namespace tavrix::brain
