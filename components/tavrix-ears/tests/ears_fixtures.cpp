#include "ears_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "tavrix/base/process.hpp"

namespace tavrix::ears::testing {
namespace {

void put16(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put_tag(base::Bytes& out, const std::string& tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

}  // namespace

base::Bytes make_wav(const WavLayout& layout, const base::Bytes& samples) {
  base::Bytes body;
  put_tag(body, "WAVE");
  for (const auto& [tag, data] : layout.leading_chunks) {
    put_tag(body, tag);
    put32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    if (data.size() % 2 == 1) body.push_back(0);
  }
  if (layout.with_fmt) {
    const bool extensible = layout.format_tag == 0xFFFE;
    const std::uint16_t align = layout.block_align.value_or(
        static_cast<std::uint16_t>(layout.channels * ((layout.bits + 7) / 8)));
    put_tag(body, "fmt ");
    put32(body, extensible ? 40 : 16);
    put16(body, layout.format_tag);
    put16(body, layout.channels);
    put32(body, 16000);
    put32(body, 16000U * align);
    put16(body, align);
    put16(body, layout.bits);
    if (extensible) {
      put16(body, 22);
      put16(body, layout.valid_bits);
      put32(body, 0);  // channel mask
      put16(body, layout.sub_format);
      const std::uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      body.insert(body.end(), std::begin(tail), std::end(tail));
    }
  }
  if (layout.with_data) {
    put_tag(body, "data");
    put32(body, layout.claimed_data_bytes.value_or(static_cast<std::uint32_t>(samples.size())));
    body.insert(body.end(), samples.begin(), samples.end());
  }
  base::Bytes file;
  put_tag(file, "RIFF");
  put32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

base::Bytes int16_samples(const std::vector<std::int16_t>& values) {
  base::Bytes out;
  for (const std::int16_t v : values) put16(out, static_cast<std::uint16_t>(v));
  return out;
}

base::Bytes int32_samples(const std::vector<std::uint32_t>& values) {
  base::Bytes out;
  for (const std::uint32_t v : values) put32(out, v);
  return out;
}

base::Bytes float_samples(const std::vector<float>& values) {
  base::Bytes out;
  for (const float v : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put32(out, bits);
  }
  return out;
}

void write_bytes(const std::filesystem::path& path, const base::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto run = base::SystemProcessRunner().run({.program = program, .args = args});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << program << ": " << run->stderr_text;
}

std::filesystem::path whisper_standin() {
  return std::filesystem::path(TAVRIX_STANDINS_DIR) / "whisper-cli";
}

}  // namespace tavrix::ears::testing
