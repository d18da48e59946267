#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::hands {

// One start of a fake application: the entry's tag and the arguments it received.
struct Launch {
  std::string tag;
  std::vector<std::string> args;

  friend bool operator==(const Launch&, const Launch&) = default;
  friend auto operator<=>(const Launch&, const Launch&) = default;
};

// A private desktop: temporary HOME and XDG data and config folders holding fake desktop entries
// whose program only records its arguments (nothing real ever starts), and a mimeapps.list.
// Actions run in the probe program with exactly this environment.
class FakeDesktop {
 public:
  FakeDesktop();

  // Writes applications/{id} in the user's data folder (or the system one) with the given
  // extra lines; its Exec records the launch under the id without ".desktop".
  void add_entry(std::string_view id, std::string_view lines, bool system = false);
  // Writes mimeapps.list with these default applications (content type -> desktop id).
  void set_defaults(const std::map<std::string, std::string>& defaults);
  // Writes user-dirs.dirs with these lines.
  void set_user_dirs(std::string_view lines);

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  // A folder for what the actions write (empty at first).
  [[nodiscard]] std::filesystem::path output_dir() const { return root_ / "out"; }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const;

  // Runs the requests in the probe, with `extra_env` added to the environment, and returns its
  // array of results.
  base::Json probe(const base::Json& requests,
                   const std::vector<std::pair<std::string, std::string>>& extra_env = {}) const;
  // Waits (up to a generous bound) until `count` launches were recorded, then returns all of
  // them, sorted.
  [[nodiscard]] std::vector<Launch> launches(std::size_t count) const;

 private:
  testing::TempDir root_;
  std::filesystem::path home_;
};

}  // namespace tavrix::hands
