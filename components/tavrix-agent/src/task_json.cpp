/*
 * Turns a task report into ordered JSON text and back. Writing sets the members in a fixed order,
 * with the steps and the pending confirmation as nested values, and dumps the tree compactly.
 * Reading parses the text, then checks each member's presence, type and range through small
 * helpers that return an error instead of throwing. The first fault ends the read, so a report
 * comes back whole or not at all. Enumerations travel as names, so the lookups used in reading
 * must be inverses of the name functions used in writing.
 */
#include "tavrix/agent/task_json.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "tavrix/base/time.hpp"

namespace tavrix::agent {
namespace {

using base::Error;
using base::ErrorKind;
using base::Json;
using base::OrderedJson;
using base::Result;

// ---- Writing ----------------------------------------------------------------------------------

std::string time_text(base::Timestamp t) {
  // Times are written in UTC with a `Z` suffix, and time_value reads them back through the RFC
  // 3339 parser.
  return base::format_rfc3339(t, base::UtcSuffix::Z);
}

// Starting from an array makes an empty vector come out as `[]`. A default JSON value would be
// null, which string_list_value refuses.
OrderedJson string_list(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// The keys must match those read_step asks for: it refuses a step that lacks any of them, except
// `output_summary` and `limitation`.
OrderedJson step_json(const PlanStep& step) {
  OrderedJson out = OrderedJson::object();
  out["index"] = step.index;
  out["tool"] = step.tool;
  out["description"] = step.description;
  // The arguments are held as Json, a different type from the ordered tree built here, so they are
  // converted before they are attached.
  out["args"] = base::to_ordered(step.args);
  out["scope"] = guard::wire_name(step.scope);
  out["risk"] = guard::wire_name(step.risk);
  out["status"] = step_status_name(step.status);
  out["output_summary"] = base::json_optional(step.output_summary);
  out["verified"] = step.verified;
  out["limitation"] = base::json_optional(step.limitation);
  out["artifacts"] = string_list(step.artifacts);
  return out;
}

// No pending confirmation is written as an explicit null and not left out; read_pending takes both
// forms as none.
OrderedJson pending_json(const std::optional<PendingConfirmation>& pending) {
  if (!pending) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["step_index"] = pending->step_index;
  out["tool"] = pending->tool;
  out["scope"] = guard::wire_name(pending->scope);
  out["risk"] = guard::wire_name(pending->risk);
  out["reason"] = pending->reason;
  out["target"] = pending->target;
  out["preview"] = pending->preview;
  return out;
}

// ---- Reading ----------------------------------------------------------------------------------

Error invalid(std::string message) {
  // Faults found by the readers below share the InvalidInput kind, so callers tell them apart by
  // message alone.
  return Error(ErrorKind::InvalidInput, std::move(message));
}

// Puts the record's name in front of a field error so the first fault can be located.
auto in_record(std::string_view where) {
  // The name is copied into the closure because the view may point at a temporary, as the one
  // built in read_steps does. A step without a tool at position 2 gives "steps[2]: missing field
  // `tool`".
  return
      [where = std::string(where)](const Error& e) { return invalid(where + ": " + e.message()); };
}

// The pointer refers into `object`, so it is valid while the parsed document lives unchanged. A
// member that holds null counts as present; refusing null is left to the type check that follows.
Result<const Json*> required(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end())
    return std::unexpected(invalid("missing field `" + std::string(key) + "`"));
  return &*it;
}

// Optional member: absent gives nullptr; present (null included) gives the value.
const Json* optional_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Error wrong_type(std::string_view key, const Json& value, std::string_view expected) {
  return invalid("invalid type for `" + std::string(key) +
                 "`: " + base::describe_json_value(value) + ", expected " + std::string(expected));
}

// An integer literal (no fraction or exponent) in 0..max.
Result<std::uint64_t> unsigned_value(std::string_view key, const Json& value, std::uint64_t max) {
  // The unsigned test must come first, because is_number_integer() is also true for unsigned
  // values and 5 would otherwise end up in the negative branch. With max 255, 255 passes, 256 is
  // out of range, -3 is negative and 5.0 is a wrong type.
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    number = 0;  // "-0" is an integer literal of value 0
  } else if (value.is_number_integer()) {
    return std::unexpected(invalid("invalid value for `" + std::string(key) +
                                   "`: " + base::describe_json_value(value) + " is negative"));
  } else {
    return std::unexpected(wrong_type(key, value, "an unsigned integer"));
  }
  if (number > max) {
    return std::unexpected(invalid("invalid value for `" + std::string(key) +
                                   "`: " + std::to_string(number) + " is out of range"));
  }
  return number;
}

// The type is tested before get(), which throws on a mismatch; this way a wrong type stays an
// ordinary error result.
Result<std::string> string_value(std::string_view key, const Json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(key, value, "a string"));
  return value.get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are refused as wrong types.
Result<bool> bool_value(std::string_view key, const Json& value) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(key, value, "a boolean"));
  return value.get<bool>();
}

// Presence is checked before type, so a missing member and one of the wrong type give different
// messages. TAVRIX_TRY leaves the function with the error at the first failure. An empty string is
// accepted.
Result<std::string> required_string(const Json& object, std::string_view key) {
  const Json* value = TAVRIX_TRY(required(object, key));
  return string_value(key, *value);
}

// The limit is the largest value of the type, so the range check cannot fail here; a missing
// member, a wrong type or a negative number still does.
Result<std::uint64_t> required_u64(const Json& object, std::string_view key) {
  const Json* value = TAVRIX_TRY(required(object, key));
  return unsigned_value(key, *value, std::numeric_limits<std::uint64_t>::max());
}

Result<bool> required_bool(const Json& object, std::string_view key) {
  const Json* value = TAVRIX_TRY(required(object, key));
  return bool_value(key, *value);
}

// Absent or null reads as nullopt.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  // A null and a missing member both end here as unset, while a number or another type still
  // reaches string_value and fails.
  const Json* value = optional_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return string_value(key, *value);
}

// The member must be present, though it may be empty. One item that is not a string fails the
// whole list, and the error names the list's key, not the item's position.
Result<std::vector<std::string>> string_list_value(const Json& object, std::string_view key) {
  const Json* value = TAVRIX_TRY(required(object, key));
  if (!value->is_array()) return std::unexpected(wrong_type(key, *value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const Json& item : *value) items.push_back(TAVRIX_TRY(string_value(key, item)));
  return items;
}

// An enumeration written by its JSON name, compared byte for byte.
template <typename Lookup>
auto enum_value(const Json& object, std::string_view key, Lookup lookup)
    -> Result<typename decltype(lookup(std::string_view{}))::value_type> {
  std::string name = TAVRIX_TRY(required_string(object, key));
  auto value = lookup(name);
  if (!value) {
    // The message quotes the name as it was read. A `status` of "Running" fails with "unknown
    // variant `Running` for `status`", because the known name is lower case.
    return std::unexpected(
        invalid("unknown variant `" + name + "` for `" + std::string(key) + "`"));
  }
  return *value;
}

// A missing member or a wrong type is reported by required_string; text that is not a time gets
// the key in front of the parser's own message.
Result<base::Timestamp> time_value(const Json& object, std::string_view key) {
  std::string text = TAVRIX_TRY(required_string(object, key));
  auto t = base::parse_rfc3339(text);
  if (!t) {
    return std::unexpected(
        invalid("invalid timestamp for `" + std::string(key) + "`: " + t.error().message()));
  }
  return *t;
}

// Must run before any member is looked up: find() on an array or a string gives end(), so the
// fault would be reported as a missing field instead of a wrong type.
Result<void> expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected(invalid("invalid type: " + base::describe_json_value(value) +
                                   ", expected " + std::string(what)));
  }
  return {};
}

// Members are checked in the order below, and the half-filled step is dropped at the first fault.
Result<PlanStep> read_step(const Json& value) {
  TAVRIX_TRY(expect_object(value, "a plan step object"));
  PlanStep step;
  step.index = TAVRIX_TRY(required_u64(value, "index"));
  step.tool = TAVRIX_TRY(required_string(value, "tool"));
  step.description = TAVRIX_TRY(required_string(value, "description"));
  // Any JSON value is accepted here, null included, since each tool has its own arguments. The
  // dereference copies it, so the step does not depend on the parsed document.
  step.args = *TAVRIX_TRY(required(value, "args"));
  step.scope = TAVRIX_TRY(enum_value(value, "scope", guard::scope_from_wire));
  step.risk = TAVRIX_TRY(enum_value(value, "risk", guard::risk_from_wire));
  step.status = TAVRIX_TRY(enum_value(value, "status", step_status_from_name));
  step.output_summary = TAVRIX_TRY(optional_string(value, "output_summary"));
  step.verified = TAVRIX_TRY(required_bool(value, "verified"));
  step.limitation = TAVRIX_TRY(optional_string(value, "limitation"));
  step.artifacts = TAVRIX_TRY(string_list_value(value, "artifacts"));
  return step;
}

// A value that is neither null nor an object is an error, not "no confirmation". That error has no
// record prefix because its text already names the record; faults in the members get it through
// `where`.
Result<std::optional<PendingConfirmation>> read_pending(const Json& report) {
  const Json* value = optional_member(report, "pending_confirmation");
  if (value == nullptr || value->is_null()) return std::nullopt;
  TAVRIX_TRY(expect_object(*value, "a pending confirmation object"));
  const auto where = in_record("pending_confirmation");
  PendingConfirmation pending;
  pending.step_index = TAVRIX_TRY_MAP(required_u64(*value, "step_index"), where);
  pending.tool = TAVRIX_TRY_MAP(required_string(*value, "tool"), where);
  pending.scope = TAVRIX_TRY_MAP(enum_value(*value, "scope", guard::scope_from_wire), where);
  pending.risk = TAVRIX_TRY_MAP(enum_value(*value, "risk", guard::risk_from_wire), where);
  pending.reason = TAVRIX_TRY_MAP(required_string(*value, "reason"), where);
  pending.target = TAVRIX_TRY_MAP(required_string(*value, "target"), where);
  pending.preview = TAVRIX_TRY_MAP(required_string(*value, "preview"), where);
  return pending;
}

// A faulty step is named by its position in the array, counted from 0, and not by its own `index`
// member. One bad step fails the whole report.
Result<std::vector<PlanStep>> read_steps(const Json& report) {
  const Json* value = TAVRIX_TRY(required(report, "steps"));
  if (!value->is_array()) return std::unexpected(wrong_type("steps", *value, "a sequence"));
  std::vector<PlanStep> steps;
  steps.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    steps.push_back(
        TAVRIX_TRY_MAP(read_step((*value)[i]), in_record("steps[" + std::to_string(i) + "]")));
  }
  return steps;
}

// Up to `updated_at`, each member must be present except `pending_confirmation`. A new member must
// be read as optional, like those at the end, or checkpoints already stored would no longer load.
Result<TaskExecutionReport> read_report(const Json& value) {
  TAVRIX_TRY(expect_object(value, "a task report object"));
  TaskExecutionReport report;
  report.task_id = TAVRIX_TRY(required_string(value, "task_id"));
  report.instruction = TAVRIX_TRY(required_string(value, "instruction"));
  report.operating_mode =
      TAVRIX_TRY(enum_value(value, "operating_mode", base::operating_mode_from_name));
  report.status = TAVRIX_TRY(enum_value(value, "status", task_status_from_name));
  report.planning_source = TAVRIX_TRY(required_string(value, "planning_source"));
  report.steps = TAVRIX_TRY(read_steps(value));
  report.pending_confirmation = TAVRIX_TRY(read_pending(value));
  report.assistant_reply = TAVRIX_TRY(required_string(value, "assistant_reply"));
  report.artifacts = TAVRIX_TRY(string_list_value(value, "artifacts"));
  report.created_at = TAVRIX_TRY(time_value(value, "created_at"));
  report.updated_at = TAVRIX_TRY(time_value(value, "updated_at"));
  // Fields added after the first checkpoints were written: absent means the default, but an
  // explicit null is still a type error.
  if (optional_member(value, "priority") != nullptr) {
    report.priority = TAVRIX_TRY(enum_value(value, "priority", task_priority_from_name));
  }
  if (const Json* progress = optional_member(value, "progress_percent")) {
    // The number is limited to 0..255 before the cast, so 256 is an error and does not wrap to 0.
    report.progress_percent = static_cast<std::uint8_t>(TAVRIX_TRY(
        unsigned_value("progress_percent", *progress, std::numeric_limits<std::uint8_t>::max())));
  }
  if (const Json* recovered = optional_member(value, "recovered_from_restart")) {
    report.recovered_from_restart = TAVRIX_TRY(bool_value("recovered_from_restart", *recovered));
  }
  // Unlike the three members above, this one accepts null, which leaves it unset just as absence
  // does.
  if (const Json* first = optional_member(value, "first_token_ms"); first && !first->is_null()) {
    report.first_token_ms = TAVRIX_TRY(
        unsigned_value("first_token_ms", *first, std::numeric_limits<std::uint64_t>::max()));
  }
  report.routing_note = TAVRIX_TRY(optional_string(value, "routing_note"));
  return report;
}

}  // namespace

// Each member is set whatever its value, so a report without steps has `steps` as `[]`. A key
// renamed here has to be renamed in read_report too, or stored reports stop loading.
OrderedJson task_report_json(const TaskExecutionReport& report) {
  OrderedJson out = OrderedJson::object();
  out["task_id"] = report.task_id;
  out["instruction"] = report.instruction;
  out["operating_mode"] = base::operating_mode_name(report.operating_mode);
  out["status"] = task_status_name(report.status);
  out["planning_source"] = report.planning_source;
  OrderedJson steps = OrderedJson::array();
  for (const PlanStep& step : report.steps) steps.push_back(step_json(step));
  out["steps"] = std::move(steps);
  out["pending_confirmation"] = pending_json(report.pending_confirmation);
  out["assistant_reply"] = report.assistant_reply;
  out["artifacts"] = string_list(report.artifacts);
  out["created_at"] = time_text(report.created_at);
  out["updated_at"] = time_text(report.updated_at);
  out["priority"] = task_priority_name(report.priority);
  out["progress_percent"] = report.progress_percent;
  out["recovered_from_restart"] = report.recovered_from_restart;
  out["first_token_ms"] = base::json_optional(report.first_token_ms);
  out["routing_note"] = base::json_optional(report.routing_note);
  return out;
}

std::string serialize_task_report(const TaskExecutionReport& report) {
  return base::dump_compact(task_report_json(report));
}

// A parse error is returned before any member is looked at. read_report copies what it needs, so
// the result outlives both `text` and the local document.
Result<TaskExecutionReport> read_task_report(std::string_view text) {
  Json value = TAVRIX_TRY(base::parse_strict(text, base::kDefaultJsonDepth));
  return read_report(value);
}

// The same name as the `status` member of a report, given as a bare JSON string.
Json task_status_json(TaskStatus status) {
  return Json(std::string(task_status_name(status)));
}

}  // namespace tavrix::agent
