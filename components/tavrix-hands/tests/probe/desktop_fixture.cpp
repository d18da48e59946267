/*
 * Sets up a throwaway desktop in a temporary folder and runs a separate probe program against it.
 * Tests first write desktop entries, default applications and user folders, then probe() starts
 * the program with an environment that points at those files and exchanges JSON with it over stdin
 * and stdout. Entries run a small shell script that records its arguments in launches/, where
 * launches() picks them up, waiting because a launched program can outlive the probe.
 */
#include "desktop_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tavrix/base/files.hpp"
#include "tavrix/base/process.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

// Records its arguments (after the tag) NUL-separated into launches/{tag}.{pid}, written
// under a temporary name first so a reader never sees half a record.
constexpr std::string_view kRecorder = R"(#!/bin/sh
dir="$(dirname "$0")/../launches"
tag="$1"
shift
file="$dir/$tag.$$"
: > "$file.part"
for arg in "$@"; do printf '%s\0' "$arg" >> "$file.part"; done
mv "$file.part" "$file"
)";

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// home_ is built from root_, so root_ must be declared before it. The launches folder has to exist
// in advance, as the script does not make it.
FakeDesktop::FakeDesktop() : home_(root_ / "home") {
  for (const char* dir : {"home", "data/applications", "sys/data/applications", "config",
                          "sys/config", "launches", "bin", "out"}) {
    fs::create_directories(root_ / dir);
  }
  write_text(root_ / "bin" / "record", kRecorder);
  fs::permissions(root_ / "bin" / "record", fs::perms::owner_all);
}

void FakeDesktop::add_entry(std::string_view id, std::string_view lines, bool system) {
  // "viewer.desktop" gives the tag "viewer"; an id without the suffix is used whole.
  std::string tag(id.substr(0, id.rfind(".desktop")));
  const fs::path dir = root_ / (system ? "sys/data/applications" : "data/applications");
  write_text(dir / id,
             "[Desktop Entry]\nType=Application\nExec=" + (root_ / "bin" / "record").string() +
                 " " + tag + " %u\n" + std::string(lines) + "\n");
}

void FakeDesktop::set_defaults(const std::map<std::string, std::string>& defaults) {
  std::string text = "[Default Applications]\n";
  // The file is written anew, so a second call replaces the earlier defaults.
  for (const auto& [type, id] : defaults) text.append(type).append("=").append(id).append("\n");
  write_text(root_ / "config" / "mimeapps.list", text);
}

void FakeDesktop::set_user_dirs(std::string_view lines) {
  write_text(root_ / "config" / "user-dirs.dirs", lines);
}

std::vector<std::pair<std::string, std::string>> FakeDesktop::environment() const {
  return {
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_DATA_DIRS", (root_ / "sys/data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CONFIG_DIRS", (root_ / "sys/config").string()},
      {"XDG_CURRENT_DESKTOP", ""},
      // No session bus: GIO must not reach (or start) one from a test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
  };
}

base::Json FakeDesktop::probe(
    const base::Json& requests,
    const std::vector<std::pair<std::string, std::string>>& extra_env) const {
  base::ProcessSpec spec{.program = TAVRIX_HANDS_PROBE,
                         .stdin_text = requests.dump(),
                         .env = environment(),
                         .timeout = std::chrono::seconds(60)};
  spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
  auto ran = base::SystemProcessRunner().run(spec);
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  // The checks above only record a failure, since googletest's ASSERT macros need a void function.
  // An empty array lets the caller carry on.
  if (!ran) return base::Json::array();
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_text;
  auto results = base::parse_strict(ran->stdout_text);
  EXPECT_TRUE(results.has_value()) << ran->stdout_text << ran->stderr_text;
  return results.value_or(base::Json::array());
}

// Returns as soon as count records exist, or after 20 seconds with whatever is there. A count of 0
// does not wait, so a late launch can be missed.
std::vector<Launch> FakeDesktop::launches(std::size_t count) const {
  auto collect = [&] {
    std::vector<Launch> found;
    for (const auto& entry : fs::directory_iterator(root_ / "launches")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".part")) continue;
      // Cuts at the last dot, so "org.viewer.4242" keeps the tag "org.viewer".
      Launch launch{name.substr(0, name.rfind('.')), {}};
      const std::string bytes = base::read_text_file(entry.path()).value_or("");
      // The script ends each argument with a NUL, so an empty argument is kept as an empty string.
      for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t end = bytes.find('\0', pos);
        launch.args.push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
      }
      found.push_back(std::move(launch));
    }
    // Directory order and process ids vary between runs.
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<Launch> found = collect();
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = collect();
  }
  return found;
}

}  // namespace tavrix::hands
