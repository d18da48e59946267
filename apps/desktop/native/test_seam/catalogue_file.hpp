#pragma once

#include <filesystem>

#include "tavrix/base/result.hpp"
#include "tavrix/brain/model_catalog.hpp"

namespace tavrix::desktop {

// Reads a catalogue file for the test builds of the bridge and the window: a JSON array of objects,
// each naming a built-in model by "id" and giving any of "download_url" (text), "download_bytes"
// (count) and "expected_sha256" (text or null) to replace that row's values; other rows stay as
// built in. Unknown members, an id that is not built in, a repeated id or a value of the wrong type
// fail (InvalidInput) with a text naming the fault; a file beyond 1 MiB fails too. The catalogue is
// read once; the source returns fresh copies of the rows.
base::Result<brain::ModelCatalogSource> read_catalogue_file(const std::filesystem::path& path);

}  // namespace tavrix::desktop
