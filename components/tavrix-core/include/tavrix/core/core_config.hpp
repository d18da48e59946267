#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"

namespace tavrix::core {

// What tests redirect away from the real world: where models download from (loopback addresses
// and digests of generated files), where web searches go, which speech program runs and how long
// the recogniser lets its programs run. The shipped programs never set it; a test-only bridge
// build fills it from its command line.
struct CoreTestSeam {
  brain::ModelCatalogSource catalog;                   // empty: the built-in catalogue
  std::optional<std::string> web_search_endpoint;      // e.g. "http://127.0.0.1:PORT"
  std::optional<std::filesystem::path> voice_program;  // e.g. the espeak-ng stand-in
  ears::EarsOptions ears_options{};                    // e.g. a shorter whisper-cli time limit
};

// Where the system keeps its data, finds its programs and models and writes documents, and its
// two ports. A plain value, built at the start of every construction attempt and never changed.
// Paths are kept as they were joined: never normalised, never made absolute, links unresolved.
struct CoreConfig {
  static constexpr std::uint16_t kRuntimePort = 11435;
  static constexpr std::uint16_t kConnectPort = 0;

  std::filesystem::path data_dir;
  std::filesystem::path binaries_dir;
  std::filesystem::path models_dir;
  std::filesystem::path output_dir;
  std::optional<std::filesystem::path> mac_helper_path;  // absent when none of its places holds it
  std::uint16_t runtime_port = kRuntimePort;             // the local inference server on 127.0.0.1
  std::uint16_t connect_port = kConnectPort;             // 0: the system picks a free port
  std::optional<CoreTestSeam> test_seam;                 // tests only

  // Looks at the environment and the file system of this process (discover_config with
  // DiscoveryInputs::from_process()). Never fails; creates nothing.
  static CoreConfig discover_default();
};

// The facts discovery reads from the process, gathered once so they can be given by tests.
struct DiscoveryInputs {
  std::optional<std::filesystem::path> current_dir;   // none: unreadable, "." is used
  std::optional<std::string> data_dir_env;            // TAVRIX_DATA_DIR, when set (even empty)
  std::optional<std::string> output_dir_env;          // TAVRIX_OUTPUT_DIR, when set
  std::optional<std::string> xdg_data_home;           // XDG_DATA_HOME, when set
  std::optional<std::filesystem::path> home;          // HOME if not empty, else the user database's
  std::optional<std::filesystem::path> program_path;  // the running program (/proc/self/exe)

  static DiscoveryInputs from_process();
};

// Discovery from given facts, testing existence (following links) in the real file system:
//  - project root: the first folder from the current one upward, the root included, holding
//    both "binaries" and "components"; else the current folder;
//  - data: TAVRIX_DATA_DIR unchanged; else the absolute XDG_DATA_HOME, else home/.local/share,
//    joined with "VedirAvadev"; else "./VedirAvadev";
//  - resources: the program's folder joined with "../Resources";
//  - installed: the program's folder joined with installed_programs_path(), where the install
//    rule puts the programs the assistant runs and the helper;
//  - binaries: root/binaries when root/binaries/llama.cpp exists, else resources/binaries when
//    it exists, else data/binaries when it exists, else installed/binaries when it exists, else
//    data/binaries;
//  - models: root/models when root/models/llm exists, else data/models;
//  - output: TAVRIX_OUTPUT_DIR unchanged; else home/Documents/VedirAvadev; else
//    root/output/VedirAvadev;
//  - helper: the first that exists of the place this repository's build puts tavrix-mac-helper
//    (under the project root), resources/tavrix-mac-helper, data/bin/tavrix-mac-helper and
//    installed/tavrix-mac-helper.
CoreConfig discover_config(const DiscoveryInputs& inputs);

// Where this repository's build puts tavrix-mac-helper, relative to the project root
// ("build/<preset>/platforms/macos/tavrix-mac-helper/tavrix-mac-helper").
std::filesystem::path helper_build_path();

// Where `cmake --install` puts the helper and the binaries folder (llama.cpp/, whisper.cpp/),
// relative to the folder of the installed programs ("../lib/tavrix": prefix/bin and
// prefix/lib/tavrix).
std::filesystem::path installed_programs_path();

}  // namespace tavrix::core
