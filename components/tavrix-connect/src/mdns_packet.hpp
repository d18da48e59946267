#pragma once

// DNS messages as mDNS peer discovery uses them: the reader (bounded, for packets from anyone on
// the local network) and the writer of queries and answers. Only what discovery needs is decoded:
// PTR targets and TXT strings; other record data is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/base/encoding.hpp"

namespace tavrix::connect::mdns {

// What the reader accepts; a packet over any limit is dropped whole.
inline constexpr std::size_t kMaxPacket = 9000;     // bytes
inline constexpr std::size_t kMaxRecords = 64;      // questions and records together
inline constexpr std::size_t kMaxNameLength = 255;  // a name's encoded length
inline constexpr std::size_t kMaxPointerJumps = 64;

inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name{};  // dotted, without the final dot: "_p2p._udp.local"
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;  // the top bit asks for a unicast answer
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // the top bit is the cache-flush bit
  std::uint32_t ttl = 0;
  std::string ptr{};               // PTR: the target name
  std::vector<std::string> txt{};  // TXT: the character strings
  friend bool operator==(const Record&, const Record&) = default;
};

struct Packet {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions{};
  std::vector<Record> answers{};
  std::vector<Record> authorities{};
  std::vector<Record> additionals{};
  friend bool operator==(const Packet&, const Packet&) = default;
};

// Reads one message. nullopt for anything malformed or over the limits: more than kMaxPacket
// bytes, more than kMaxRecords entries, a name longer than kMaxNameLength, a label holding a dot,
// a compression pointer that does not point strictly backwards (so no loop), truncated data, or
// PTR/TXT data that does not fill its record exactly.
std::optional<Packet> parse_packet(base::ByteView bytes);

// Writes a message without name compression. Names must be dotted labels of 1 to 63 bytes and TXT
// strings at most 255 bytes each (the caller's own data; longer pieces are cut).
base::Bytes build_packet(const Packet& packet);

// Whether two names are equal, ignoring ASCII letter case as DNS does.
bool same_name(std::string_view a, std::string_view b);

}  // namespace tavrix::connect::mdns
