#pragma once

// Readers of what /proc shows of a process, for the record of a started inference server
// (server_record.hpp); apart from the reading of the files, so that any text can be tried.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::brain::detail {

// The start time (field 22) in the text of a /proc/PID/stat file, "PID (NAME) STATE FIELD4 ...":
// the name is chosen by the process and may hold anything (spaces, parentheses, line breaks), so
// the fields are read after its last ")". Nothing for a zombie or dead process (state Z or X), a
// text of another form, or a start time that is not a decimal number of at most 64 bits.
std::optional<std::uint64_t> parse_process_start_time(std::string_view stat);

// The target of the symbolic link `link` (such as /proc/PID/exe), byte for byte; nothing when it
// cannot be read.
std::optional<std::string> read_program_link(const std::filesystem::path& link);

// Whether a process whose /proc/PID/exe reads `running` runs the program `recorded` (an absolute
// path): that very path, or that path after the file was removed or replaced, which the kernel
// shows with " (deleted)" after it.
bool runs_recorded_program(std::string_view running, std::string_view recorded);

}  // namespace tavrix::brain::detail
