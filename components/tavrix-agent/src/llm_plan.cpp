#include "tavrix/agent/llm_plan.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

using base::Json;

// Trim, drop trailing double quotes, trim again.
std::string_view tidy_answer(std::string_view answer) {
  std::string_view text = base::trim(answer);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return base::trim(text);
}

// A string member: absent gives the fallback; any other type (null included) fails.
std::optional<std::string> string_member(const Json& object, std::string_view key,
                                         std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(fallback);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<LlmPlanStep> read_step(const Json& value) {
  LlmPlanStep step;
  if (value.is_object()) {
    auto tool = value.find("tool");
    if (tool == value.end() || !tool->is_string()) return std::nullopt;
    step.tool = tool->get<std::string>();
    auto description = string_member(value, "description", "");
    if (!description) return std::nullopt;
    step.description = std::move(*description);
    if (auto args = value.find("args"); args != value.end()) step.args = *args;
    return step;
  }
  if (value.is_array()) {
    // [tool, description, args]; at least the tool.
    if (value.empty() || value.size() > 3 || !value[0].is_string()) return std::nullopt;
    step.tool = value[0].get<std::string>();
    if (value.size() > 1) {
      if (!value[1].is_string()) return std::nullopt;
      step.description = value[1].get<std::string>();
    }
    if (value.size() > 2) step.args = value[2];
    return step;
  }
  return std::nullopt;
}

std::optional<std::vector<LlmPlanStep>> read_steps(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<LlmPlanStep> steps;
  steps.reserve(value.size());
  for (const Json& item : value) {
    auto step = read_step(item);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}

// Walks the answer's JSON events and tells whether an object in a record position (the payload,
// or a step inside its steps list) names one of its record's members twice. Only those members
// count: skipped members and args may hold repeated keys, where the last one wins.
class RecordMemberScan {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return element(); }
  bool boolean(bool /*value*/) { return element(); }
  bool number_integer(number_integer_t /*value*/) { return element(); }
  bool number_unsigned(number_unsigned_t /*value*/) { return element(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) { return element(); }
  bool string(string_t& /*value*/) { return element(); }
  bool binary(binary_t& /*value*/) { return element(); }
  bool start_object(std::size_t /*size*/) { return open(/*object=*/true); }
  bool start_array(std::size_t /*size*/) { return open(/*object=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  bool key(string_t& name) {
    Frame& frame = frames_.back();
    frame.key = name;
    const bool member = (frame.role == Role::PayloadObject && is_one_of(name, kPayloadMembers)) ||
                        (frame.role == Role::StepObject && is_one_of(name, kStepMembers));
    if (!member) return true;
    for (const std::string& seen : frame.seen) {
      if (seen == name) return false;  // a record member given twice
    }
    frame.seen.push_back(name);
    return true;
  }

 private:
  enum class Role { PayloadObject, PayloadArray, StepList, StepObject, Other };
  struct Frame {
    Role role = Role::Other;
    std::size_t next_index = 0;     // arrays: position of the next element
    std::string key;                // objects: the member being read
    std::vector<std::string> seen;  // record objects: the members read so far
  };

  static constexpr std::array<std::string_view, 2> kPayloadMembers = {"summary", "steps"};
  static constexpr std::array<std::string_view, 3> kStepMembers = {"tool", "description", "args"};

  template <std::size_t N>
  static bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The role of a container that starts here, from its place in its parent.
  Role role_of_new(bool object) const {
    if (frames_.empty()) return object ? Role::PayloadObject : Role::PayloadArray;
    const Frame& parent = frames_.back();
    if (!object && parent.role == Role::PayloadObject && parent.key == "steps") {
      return Role::StepList;
    }
    if (!object && parent.role == Role::PayloadArray && parent.next_index == 1) {
      return Role::StepList;
    }
    if (object && parent.role == Role::StepList) return Role::StepObject;
    return Role::Other;
  }

  bool open(bool object) {
    const Role role = role_of_new(object);
    element();
    frames_.emplace_back().role = role;
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Counts one more element of the enclosing array.
  bool element() {
    if (!frames_.empty()) ++frames_.back().next_index;
    return true;
  }

  std::vector<Frame> frames_;
};

// True when no record member occurs twice in one object. `text` is already known to be JSON.
bool record_members_unique(std::string_view text) {
  RecordMemberScan scan;
  try {
    return Json::sax_parse(text.begin(), text.end(), &scan);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<LlmPlanPayload> read_payload(std::string_view text) {
  // One JSON value with only JSON white space around it, at most 127 levels deep; repeated keys
  // fail only where they repeat a record member.
  auto parsed = base::parse_lenient(text);
  if (!parsed || !record_members_unique(text)) return std::nullopt;
  const Json& value = *parsed;

  LlmPlanPayload payload;
  if (value.is_object()) {
    auto summary = string_member(value, "summary", "");
    if (!summary) return std::nullopt;
    payload.summary = std::move(*summary);
    if (auto steps = value.find("steps"); steps != value.end()) {
      auto read = read_steps(*steps);
      if (!read) return std::nullopt;
      payload.steps = std::move(*read);
    }
    return payload;
  }
  if (value.is_array()) {
    // [summary, steps]
    if (value.size() > 2) return std::nullopt;
    if (!value.empty()) {
      if (!value[0].is_string()) return std::nullopt;
      payload.summary = value[0].get<std::string>();
    }
    if (value.size() > 1) {
      auto read = read_steps(value[1]);
      if (!read) return std::nullopt;
      payload.steps = std::move(*read);
    }
    return payload;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LlmPlanPayload> parse_llm_plan_json(std::string_view answer) {
  const std::string_view candidate = tidy_answer(answer);
  if (auto payload = read_payload(candidate)) return payload;

  // One repair: the slice from the first "{" through the last "}".
  const std::size_t open = candidate.find('{');
  const std::size_t close = candidate.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return read_payload(candidate.substr(open, close - open + 1));
}

std::string extract_clean_text_from_llm(std::string_view answer) {
  if (auto payload = parse_llm_plan_json(answer);
      payload && !base::trim(payload->summary).empty()) {
    return std::move(payload->summary);
  }
  return std::string(tidy_answer(answer));
}

}  // namespace tavrix::agent
