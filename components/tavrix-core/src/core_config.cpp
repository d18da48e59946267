/*
 * Works out where the program keeps its data, binaries, models and output, and where its helper
 * is. The environment, working directory and program path are first gathered into a
 * DiscoveryInputs value, from which discover_config builds the CoreConfig by looking up file
 * metadata. The data folder is settled before the rest, since the binaries, models and helper
 * choices can fall back to places inside it. No folder is created here, and a chosen path need not
 * exist.
 */
#include "tavrix/core/core_config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tavrix::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "VedirAvadev";

// The file system reports metadata for the path, following links; any failure counts as no.
bool reported(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A variable set to nothing gives an empty string, not nullopt, so callers can tell it from an
// unset one.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to give, and 16384 bytes are used then. An entry too
  // large for the buffer makes getpwuid_r fail, which counts as having no home.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // The path takes its own copy of the text, because pw_dir points into the buffer, which is gone
  // after the return.
  return fs::path(found->pw_dir);
}

// Climbs to the nearest folder that has both entries: from /a/b/c, with both in /a, the result is
// /a. When no ancestor qualifies, the result is the starting folder, not the last one reached.
fs::path project_root(const fs::path& start) {
  fs::path folder = start;
  for (;;) {
    if (reported(folder / "binaries") && reported(folder / "components")) return folder;
    fs::path parent = folder.parent_path();
    // The parent of "/" is "/" itself and the parent of "." is empty; without both tests the loop
    // would not end.
    if (parent.empty() || parent == folder) return start;
    folder = std::move(parent);
  }
}

}  // namespace

fs::path helper_build_path() {
  return fs::path(TAVRIX_HELPER_BUILD_PATH);
}

fs::path installed_programs_path() {
  return fs::path("..") / TAVRIX_INSTALL_PRIVATE_DIR;
}

DiscoveryInputs DiscoveryInputs::from_process() {
  DiscoveryInputs inputs;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) inputs.current_dir = std::move(cwd);
  inputs.data_dir_env = env("TAVRIX_DATA_DIR");
  inputs.output_dir_env = env("TAVRIX_OUTPUT_DIR");
  inputs.xdg_data_home = env("XDG_DATA_HOME");
  if (auto home = env("HOME"); home && !home->empty()) {
    inputs.home = fs::path(*home);
  } else {
    inputs.home = user_database_home();
  }
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) inputs.program_path = std::move(program);
  return inputs;
}

CoreConfig discover_config(const DiscoveryInputs& inputs) {
  const fs::path start = inputs.current_dir.value_or(fs::path("."));
  const fs::path root = project_root(start);

  CoreConfig config;
  // A set variable wins even when empty; the data folder is then an empty path, and the fallbacks
  // below become relative to the working directory.
  if (inputs.data_dir_env) {
    config.data_dir = fs::path(*inputs.data_dir_env);
  } else if (inputs.xdg_data_home && fs::path(*inputs.xdg_data_home).is_absolute()) {
    // The XDG rule: an empty or relative value is ignored.
    config.data_dir = fs::path(*inputs.xdg_data_home) / kFolderName;
  } else if (inputs.home) {
    config.data_dir = *inputs.home / ".local/share" / kFolderName;
  } else {
    config.data_dir = fs::path(".") / kFolderName;
  }

  std::optional<fs::path> resources;
  std::optional<fs::path> installed;
  if (inputs.program_path && inputs.program_path->has_parent_path()) {
    // For a program at /opt/x/bin/app this is /opt/x/bin/../Resources; the ".." is left for the
    // file system to resolve.
    resources = inputs.program_path->parent_path() / "../Resources";
    installed = inputs.program_path->parent_path() / installed_programs_path();
  }

  // The project's binaries folder alone is not enough: it must hold llama.cpp to be preferred over
  // the other places.
  if (reported(root / "binaries/llama.cpp")) {
    config.binaries_dir = root / "binaries";
  } else if (resources && reported(*resources / "binaries")) {
    config.binaries_dir = *resources / "binaries";
  } else if (!reported(config.data_dir / "binaries") && installed &&
             reported(*installed / "binaries")) {
    // An installed program with no binaries of the data folder's own uses those installed
    // beside it.
    config.binaries_dir = *installed / "binaries";
  } else {
    config.binaries_dir = config.data_dir / "binaries";
  }

  config.models_dir = reported(root / "models/llm") ? root / "models" : config.data_dir / "models";

  if (inputs.output_dir_env) {
    config.output_dir = fs::path(*inputs.output_dir_env);
  } else if (inputs.home) {
    config.output_dir = *inputs.home / "Documents" / kFolderName;
  } else {
    config.output_dir = root / "output" / kFolderName;
  }

  std::vector<fs::path> helper_places = {root / helper_build_path()};
  if (resources) helper_places.push_back(*resources / "tavrix-mac-helper");
  helper_places.push_back(config.data_dir / "bin/tavrix-mac-helper");
  if (installed) helper_places.push_back(*installed / "tavrix-mac-helper");
  // The places are in order of preference and the first that exists wins; when none does,
  // mac_helper_path keeps its initial value.
  for (const fs::path& place : helper_places) {
    if (reported(place)) {
      config.mac_helper_path = place;
      break;
    }
  }
  return config;
}

CoreConfig CoreConfig::discover_default() {
  return discover_config(DiscoveryInputs::from_process());
}

}  // namespace tavrix::core
