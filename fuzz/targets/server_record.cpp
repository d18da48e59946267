// The record of a started inference server, read back from the models folder at the next start
// (a file anyone with access to the folder can change) to decide which process to kill. A
// reading gives pids from 1 to the largest pid_t and an absolute program path without NUL, and
// its written form reads back as the same record; any input over kMaxServerRecordBytes is
// refused.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_support.hpp"
#include "tavrix/brain/server_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace brain = tavrix::brain;
  const std::string_view text = tavrix::fuzz::as_text(data, size);
  const auto record = brain::parse_server_record(text);
  if (!record) return 0;
  FUZZ_CHECK(text.size() <= brain::kMaxServerRecordBytes);
  FUZZ_CHECK(record->pid > 0 && record->starter_pid > 0);
  FUZZ_CHECK(record->program.starts_with('/'));
  FUZZ_CHECK(record->program.find('\0') == std::string::npos);
  FUZZ_CHECK(brain::parse_server_record(brain::format_server_record(*record)) == record);
  return 0;
}
