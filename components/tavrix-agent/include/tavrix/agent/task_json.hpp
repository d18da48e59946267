#pragma once

#include <string>
#include <string_view>

#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::agent {

// The one JSON text of a report, used for command results and checkpoint bodies alike: compact,
// every field in declaration order, absent optionals as null, enumerations by their JSON names,
// scopes and risks by their wire names ("p2_p_sync", "read_only"), times in UTC ending in "Z"
// with 0, 3, 6 or 9 fraction digits, args with object keys in ascending byte order. Invalid
// UTF-8 in a text is written as U+FFFD. Pure; any thread; never fails.
std::string serialize_task_report(const TaskExecutionReport& report);

// The same form as a JSON value, for callers that nest a report inside a larger result.
base::OrderedJson task_report_json(const TaskExecutionReport& report);

// Reads a text written by serialize_task_report (a checkpoint body). Strict: exactly one JSON
// value with only JSON white space around it; at most 127 levels of nesting; records must be
// objects whose fields may come in any order, each at most once; unknown members are skipped;
// exact JSON types, unsigned ranges and enumeration names ("p2p_sync" is not a scope name
// here); timestamps in RFC 3339 with any offset, converted to UTC. Optional fields may be
// absent or null; priority, progress_percent and recovered_from_restart default to "normal", 0
// and false when absent. Fails with an InvalidInput error naming the first fault; no partial
// report is returned. Pure; any thread.
base::Result<TaskExecutionReport> read_task_report(std::string_view text);

// The status's JSON name as a JSON string value ("awaiting_confirmation").
base::Json task_status_json(TaskStatus status);

}  // namespace tavrix::agent
