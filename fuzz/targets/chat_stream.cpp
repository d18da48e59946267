// The reader of streamed chat replies. The first input byte chooses where the rest, the body,
// is cut into chunks. Whatever the cuts, a body without "[DONE]" gives the same pieces, text,
// count and speeds as the body in one chunk (only a complete line is read, so a character split
// between chunks arrives whole); with "[DONE]" the whole body's pieces begin the cut body's.
// Always: the text is the pieces joined, every piece is non-empty valid UTF-8, and
// the count is the number of pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/brain/chat.hpp"

namespace {

struct Read {
  std::vector<std::string> pieces;
  std::string text;
  std::uint64_t count = 0;
  std::optional<double> predicted;
  std::optional<double> prompt;
};

Read read_in_chunks(std::string_view body, std::size_t stride) {
  Read out;
  tavrix::brain::ChatStreamReader reader(
      [&](std::string_view piece) { out.pieces.emplace_back(piece); });
  for (std::size_t at = 0; at < body.size(); at += stride) reader.feed(body.substr(at, stride));
  out.text = reader.text();
  out.count = reader.pieces();
  out.predicted = reader.predicted_per_second();
  out.prompt = reader.prompt_per_second();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::size_t stride = 1 + input.byte() % 17;
  const std::string_view body = input.rest();

  const Read whole = read_in_chunks(body, body.size() + 1);
  const Read cut = read_in_chunks(body, stride);
  for (const Read* read : {&whole, &cut}) {
    std::string joined;
    for (const std::string& piece : read->pieces) {
      FUZZ_CHECK(!piece.empty());
      FUZZ_CHECK(tavrix::base::is_valid_utf8(piece), piece);
      joined += piece;
    }
    FUZZ_CHECK(joined == read->text, read->text);
    FUZZ_CHECK(read->count == read->pieces.size());
  }
  if (body.find("[DONE]") == std::string_view::npos) {
    FUZZ_CHECK(cut.pieces == whole.pieces, cut.text);
    FUZZ_CHECK(cut.predicted == whole.predicted);
    FUZZ_CHECK(cut.prompt == whole.prompt);
  } else {
    // The whole body stops at its first "[DONE]"; cut, the lines after it are read when the
    // next chunk comes, so the whole body's pieces begin the cut body's.
    FUZZ_CHECK(cut.pieces.size() >= whole.pieces.size());
    FUZZ_CHECK(std::equal(whole.pieces.begin(), whole.pieces.end(), cut.pieces.begin()));
  }
  return 0;
}
