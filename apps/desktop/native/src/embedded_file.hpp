#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavrix::desktop {

// How an embedded file's bytes are kept in the program.
enum class Stored { Plain, Brotli };

// One file carried inside the program, placed there at build time (embed_files). The bytes are
// static and never change.
struct EmbeddedFile {
  std::string_view key;                 // the name it is looked up by, e.g. "/index.html"
  std::span<const unsigned char> data;  // the stored bytes
  std::size_t size;                     // the size once decompressed
  Stored stored;
};

}  // namespace tavrix::desktop
