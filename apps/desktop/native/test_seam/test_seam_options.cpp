/*
 * Registers the options on the parser and turns their parsed values into state options.
 * add_test_seam_options binds to the strings of the given TestSeamOptions, so that object must
 * live until app has parsed, and seamed_state_options belongs after the parse. An empty string
 * counts as not given and leaves that part of the seam at its default.
 */
#include "test_seam_options.hpp"

#include "catalogue_file.hpp"
#include "tavrix/core/core_config.hpp"

namespace tavrix::desktop {

void add_test_seam_options(CLI::App& app, TestSeamOptions& options) {
  app.add_option("--catalogue", options.catalogue,
                 "catalogue file (download addresses and digests)")
      ->check(CLI::ExistingFile);
  app.add_option("--search-endpoint", options.search_endpoint, "web search address");
  app.add_option("--voice-program", options.voice_program, "speech program")
      ->check(CLI::ExistingFile);
}

std::expected<core::AppStateOptions, std::string> seamed_state_options(
    const TestSeamOptions& options) {
  core::CoreTestSeam seam;
  if (!options.catalogue.empty()) {
    auto source = read_catalogue_file(options.catalogue);
    if (!source) return std::unexpected(source.error().message());
    seam.catalog = std::move(*source);
  }
  if (!options.search_endpoint.empty()) seam.web_search_endpoint = options.search_endpoint;
  if (!options.voice_program.empty()) seam.voice_program = options.voice_program;
  core::AppStateOptions state;
  // Holds its own copy of the seam, so discovery can run after this function has returned.
  state.discover = [seam] {
    core::CoreConfig config = core::CoreConfig::discover_default();
    config.test_seam = seam;
    return config;
  };
  return state;
}

}  // namespace tavrix::desktop
