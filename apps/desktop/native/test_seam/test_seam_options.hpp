#pragma once

#include <CLI/CLI.hpp>

#include <expected>
#include <string>

#include "tavrix/core/app_state.hpp"

namespace tavrix::desktop {

// The command-line options of the test builds (tavrix-bridge-test, tavrix-desktop-test) that fill
// the core's test seam. The shipped programs have none of them.
struct TestSeamOptions {
  std::string catalogue;        // catalogue file (read_catalogue_file)
  std::string search_endpoint;  // web search address
  std::string voice_program;    // speech program
};

// Adds --catalogue FILE, --search-endpoint URL and --voice-program PATH to `app`.
void add_test_seam_options(CLI::App& app, TestSeamOptions& options);

// The shared state's options: discovery as the shipped program does it, with the seam filled
// from `options`. Fails with the catalogue file's error text.
std::expected<core::AppStateOptions, std::string> seamed_state_options(
    const TestSeamOptions& options);

}  // namespace tavrix::desktop
