// The start time read from /proc/PID/stat, whose command name any process chooses (up to the
// kernel's 15 bytes there, but the reader takes any length): spaces, parentheses, line breaks.
// Input: the name, a NUL, a state byte, then eight bytes of the start time; what follows is read
// on its own as a whole file.
// Properties: the line the kernel writes for that name, state and start time reads back as that
// start time, or as nothing for a zombie or dead process (Z, X); any text that reads as a start
// time holds that number written in decimal as its field 22 (no field read past 64 bits), and a
// state other than Z or X as its field 3.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/process_files.hpp"

namespace {

namespace detail = tavrix::brain::detail;

// The line as the kernel writes it (fs/proc/array.c), the start time as field 22.
std::string stat_line(std::string_view name, char state, std::uint64_t start) {
  std::string line = "4242 (" + std::string(name) + ") " + state;
  for (int field = 4; field <= 52; ++field) {
    line += ' ';
    line += field == 22 ? std::to_string(start) : std::to_string(field * 7);
  }
  return line + "\n";
}

// Field `n` (3 for the state, 22 for the start time) of a /proc/PID/stat text: the fields are
// separated by spaces and line breaks after the last ")".
std::optional<std::string_view> field(std::string_view text, int n) {
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(paren + 1);
  std::string_view found;
  for (int i = 3; i <= n; ++i) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    found = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(found.size());
  }
  return found;
}

// The digits of a decimal number without its leading zeros ("0" for zero); empty for anything
// but digits.
std::string decimal_value(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::string_view name = input.until('\0');
  const char state = static_cast<char>(input.byte());
  std::uint64_t start = 0;
  for (int i = 0; i < 8; ++i) start = (start << 8) | input.byte();
  const std::string_view rest = input.rest();

  const auto read = detail::parse_process_start_time(stat_line(name, state, start));
  if (state == 'Z' || state == 'X') {
    FUZZ_CHECK(!read.has_value(), name);
  } else if (state != ' ' && state != '\n' && state != ')') {
    FUZZ_CHECK(read == start, name);
  }

  if (const auto any = detail::parse_process_start_time(rest)) {
    const auto start_field = field(rest, 22);
    FUZZ_CHECK(start_field && decimal_value(*start_field) == std::to_string(*any), rest);
    const auto state_field = field(rest, 3);
    FUZZ_CHECK(state_field && *state_field != "Z" && *state_field != "X", rest);
  }
  return 0;
}
