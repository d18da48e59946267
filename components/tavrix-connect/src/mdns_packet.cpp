/*
 * Converts one DNS message between its bytes and a Packet. parse_packet drives a Reader whose
 * cursor moves through the header, the questions and the three record sections, so fields have to
 * be read in wire order, and the first failed read discards the whole message. build_packet
 * appends the same order to one buffer through the put_ helpers. Reading follows compression
 * pointers, while writing spells every name out in full.
 */
#include "mdns_packet.hpp"

#include <algorithm>

namespace tavrix::connect::mdns {
namespace {

constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// Bounds-checked cursor over one message. pos_ never passes the end of bytes_, which keeps the
// subtractions from the size from wrapping. After a false return the output may be half filled, so
// the caller must drop it.
class Reader {
 public:
  explicit Reader(base::ByteView bytes) : bytes_(bytes) {}

  bool u16(std::uint16_t& out) {
    if (bytes_.size() - pos_ < 2) return false;
    out = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    if (!u16(high) || !u16(low)) return false;
    out = (static_cast<std::uint32_t>(high) << 16) | low;
    return true;
  }

  // A name at the current position, following compression pointers backwards only.
  bool name(std::string& out) { return name_at(pos_, out, true); }

  // Decodes the name starting at `at`. With `advance`, `at` ends just behind the name as stored
  // there, not behind the text a pointer led to. The length and jump limits together bound the
  // walk.
  bool name_at(std::size_t& at, std::string& out, bool advance) {
    out.clear();
    std::size_t cursor = at;
    std::size_t encoded = 1;  // the final zero
    std::size_t jumps = 0;
    bool jumped = false;
    while (true) {
      if (cursor >= bytes_.size()) return false;
      const std::uint8_t length = bytes_[cursor];
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= bytes_.size()) return false;
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        const std::size_t target = ((length & 0x3F) << 8) | bytes_[cursor + 1];
        // Strictly backwards from the pointer itself: every jump lands earlier, so none loops.
        if (target >= cursor || ++jumps > kMaxPointerJumps) return false;
        // The first pointer ends the stored name, so later jumps and labels must not move `at`
        // again.
        if (!jumped && advance) at = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // reserved label types
      if (length == 0) {
        if (!jumped && advance) at = cursor + 1;
        return true;
      }
      if (cursor + 1 + length > bytes_.size()) return false;
      // Labels reached through pointers count too, each with its length byte: "_p2p._udp.local"
      // comes to 1 + 5 + 5 + 6 = 17.
      encoded += 1 + length;
      if (encoded > kMaxNameLength) return false;
      const auto* label = reinterpret_cast<const char*>(bytes_.data() + cursor + 1);
      // Dots separate labels in `out`, so a label "a.b" would look the same as the two labels "a"
      // and "b".
      if (std::find(label, label + length, '.') != label + length) return false;
      if (!out.empty()) out += '.';
      out.append(label, length);
      cursor += 1 + length;
    }
  }

  bool record(Record& out) {
    std::uint16_t rdlength = 0;
    if (!name(out.name) || !u16(out.type) || !u16(out.klass) || !u32(out.ttl) || !u16(rdlength)) {
      return false;
    }
    if (bytes_.size() - pos_ < rdlength) return false;
    const std::size_t end = pos_ + rdlength;
    if (out.type == kTypePtr) {
      std::size_t at = pos_;
      // Decoded against the whole message because the target may point back before this record;
      // `at` must still land on the end that rdlength gives.
      if (!name_at(at, out.ptr, true) || at != end) return false;
    } else if (out.type == kTypeTxt) {
      std::size_t at = pos_;
      // Strings are appended, so `out` must start fresh. Empty data gives no strings, and a zero
      // length byte gives one empty string.
      while (at < end) {
        const std::size_t length = bytes_[at];
        if (at + 1 + length > end) return false;
        out.txt.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
        at += 1 + length;
      }
    }
    // This also steps over the data of types that are not decoded.
    pos_ = end;
    return true;
  }

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

void put_u16(base::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_name(base::Bytes& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // 63 is the largest length with the top two bits clear; a higher byte would not read back as a
    // plain label.
    label = label.substr(0, 63);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out.push_back(0);
}

void put_record(base::Bytes& out, const Record& record) {
  put_name(out, record.name);
  put_u16(out, record.type);
  put_u16(out, record.klass);
  put_u16(out, static_cast<std::uint16_t>(record.ttl >> 16));
  put_u16(out, static_cast<std::uint16_t>(record.ttl));
  // The data is built apart because its size goes on the wire before it.
  base::Bytes data;
  if (record.type == kTypePtr) {
    put_name(data, record.ptr);
  } else if (record.type == kTypeTxt) {
    for (const auto& text : record.txt) {
      const std::string_view piece = std::string_view(text).substr(0, 255);
      data.push_back(static_cast<std::uint8_t>(piece.size()));
      data.insert(data.end(), piece.begin(), piece.end());
    }
  }
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

std::optional<Packet> parse_packet(base::ByteView bytes) {
  if (bytes.size() > kMaxPacket) return std::nullopt;
  Reader reader(bytes);
  Packet packet;
  std::uint16_t flags = 0;
  std::uint16_t counts[4] = {};
  if (!reader.u16(packet.id) || !reader.u16(flags)) return std::nullopt;
  std::size_t total = 0;
  for (auto& count : counts) {
    if (!reader.u16(count)) return std::nullopt;
    total += count;
  }
  // Checked before any entry is read, so header counts alone cannot cause long loops or large
  // allocations.
  if (total > kMaxRecords) return std::nullopt;
  packet.response = (flags & kFlagResponse) != 0;
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question question;
    if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(question.klass)) {
      return std::nullopt;
    }
    packet.questions.push_back(std::move(question));
  }
  // The order matches the wire and counts[1] to counts[3].
  std::vector<Record>* sections[3] = {&packet.answers, &packet.authorities, &packet.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record record;
      if (!reader.record(record)) return std::nullopt;
      sections[s]->push_back(std::move(record));
    }
  }
  return packet;
}

base::Bytes build_packet(const Packet& packet) {
  base::Bytes out;
  put_u16(out, packet.id);
  // An answer carries both bits, 0x8400; a query carries none.
  put_u16(out, packet.response ? kFlagResponse | kFlagAuthoritative : 0);
  put_u16(out, static_cast<std::uint16_t>(packet.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(packet.answers.size()));
  put_u16(out, static_cast<std::uint16_t>(packet.authorities.size()));
  put_u16(out, static_cast<std::uint16_t>(packet.additionals.size()));
  for (const auto& question : packet.questions) {
    put_name(out, question.name);
    put_u16(out, question.type);
    put_u16(out, question.klass);
  }
  for (const auto* section : {&packet.answers, &packet.authorities, &packet.additionals}) {
    for (const auto& record : *section) put_record(out, record);
  }
  return out;
}

// Only A to Z are folded, so other bytes must match exactly, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace tavrix::connect::mdns
