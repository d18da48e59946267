// The mDNS reader and writer, and what discovery takes from a packet: on bytes alone.
#include "mdns_packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns_discovery.hpp"

namespace tavrix::connect::mdns {
namespace {

// Tests the mDNS packet code without sockets or a running node. Packets are made with the builder,
// or byte by byte where the builder would not give the wanted form. They go through parse_packet,
// then read_announcements turns the records into peers and addresses, leaving out the id passed as
// our own. Malformed input must fail in the parser, while well-formed records with unwanted
// content must be dropped one step later.
PeerId new_peer() {
  return PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
}

// The length is passed along because DNS packets are full of zero bytes, which would end a plain C
// string early.
std::string text(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A response with the PTR for `instance` and TXT strings under it, in the chosen section.
Packet response(const std::string& instance, std::vector<std::string> strings,
                bool txt_in_answers = false, std::uint32_t ttl = 120) {
  Packet packet;
  packet.response = true;
  packet.answers.push_back(
      {std::string(kServiceName), kTypePtr, kClassIn, ttl, instance + "._p2p._udp.local", {}});
  // The TXT record bears the name the PTR points to, such as "a._p2p._udp.local" for instance "a".
  // That match ties the addresses to the service, and the stray case further down breaks it on
  // purpose.
  Record txt{instance + "._p2p._udp.local", kTypeTxt, kClassIn, ttl, {}, std::move(strings)};
  (txt_in_answers ? packet.answers : packet.additionals).push_back(std::move(txt));
  return packet;
}

std::string dnsaddr(const std::string& address, const PeerId& peer) {
  return "dnsaddr=" + address + "/p2p/" + peer.to_base58();
}

TEST(MdnsPacket, OurAnswerReadsBackAndAnnouncesEachAddress) {
  const PeerId us = new_peer();
  const PeerId them = new_peer();
  const std::string name = random_peer_name();
  EXPECT_GE(name.size(), 32U);
  // The name is used as one DNS label, and a label holds at most 63 bytes.
  EXPECT_LE(name.size(), 63U);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);

  const Packet answer =
      answer_for(name, {"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.2/tcp/4001"}, us, 360);
  const auto parsed = parse_packet(build_packet(answer));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, answer);
  // Each address gets a TXT record of its own, so two addresses give two additionals.
  ASSERT_EQ(parsed->additionals.size(), 2U);
  EXPECT_EQ(parsed->additionals[0].txt,
            std::vector<std::string>{dnsaddr("/ip4/127.0.0.1/tcp/4001", us)});

  // Another node reads both addresses; we skip our own answer.
  const auto seen = read_announcements(*parsed, them);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].peer, us);
  EXPECT_EQ(seen[0].address.to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(seen[1].address.to_string(), "/ip4/10.0.0.2/tcp/4001");
  EXPECT_EQ(seen[0].ttl, 360U);
  // The same packet yields nothing when the reader's own id is the announced one, so a node that
  // hears its own multicast does not list itself.
  EXPECT_TRUE(read_announcements(*parsed, us).empty());

  // The query asks for the service; an answer is no query.
  const auto query = parse_packet(build_packet(peer_query()));
  ASSERT_TRUE(query);
  EXPECT_TRUE(asks_for_peers(*query));
  EXPECT_FALSE(asks_for_peers(*parsed));
}

TEST(MdnsPacket, ReadsCompressedNamesAndTxtFromTheAnswers) {
  // Written by hand as other stacks do: the TXT in the answers, names compressed.
  const PeerId peer = new_peer();
  const std::string txt = dnsaddr("/ip4/192.168.1.20/tcp/51234", peer);
  // The 12-byte header: 0x84 sets the response and authoritative bits, and the 2 is the low byte
  // of the answer count. The other counts stay zero.
  base::Bytes b = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  // This is 12, right after the header. The labels and the closing zero take 17 bytes and the
  // fixed PTR fields 10, so instance_at below becomes 39.
  const std::size_t service_at = b.size();
  for (std::string_view label : {"_p2p", "_udp", "local"}) {
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
  b.insert(b.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 8});  // PTR IN 120, 8 bytes of data
  const std::size_t instance_at = b.size();
  // Five letters with their length byte and a two-byte pointer make the 8 bytes announced above.
  // 0xC0 marks a pointer, here to offset 12, so the name reads "peerx._p2p._udp.local".
  b.insert(b.end(), {5, 'p', 'e', 'e', 'r', 'x', 0xC0, static_cast<std::uint8_t>(service_at)});
  // This pointer leads to offset 39, whose name ends in a pointer to 12, so the reader has to
  // follow two in a row.
  b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(instance_at)});  // name: the instance
  // The top bit of the class is the cache-flush flag. The reader has to look past it, or the
  // record would not count as class IN.
  b.insert(b.end(), {0, 16, 0x80, 1, 0, 0, 0, 60});                   // TXT, cache-flush, 60
  // The record data is one length byte plus the string. Both sizes are written as single bytes, so
  // the text must stay below 255 characters.
  const auto length = static_cast<std::uint8_t>(txt.size() + 1);
  b.insert(b.end(), {0, length, static_cast<std::uint8_t>(txt.size())});
  b.insert(b.end(), txt.begin(), txt.end());

  const auto packet = parse_packet(b);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->answers.size(), 2U);
  EXPECT_EQ(packet->answers[0].ptr, "peerx._p2p._udp.local");
  EXPECT_EQ(packet->answers[1].name, "peerx._p2p._udp.local");
  const auto seen = read_announcements(*packet, new_peer());
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].address.to_string(), "/ip4/192.168.1.20/tcp/51234");
  EXPECT_EQ(seen[0].ttl, 60U);  // the lower of the two
}

TEST(MdnsPacket, DropsMalformedAndOversizedPackets) {
  const base::Bytes good = build_packet(peer_query());
  // Each call changes a fresh copy, so `good` stays intact for the other cases.
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  base::Bytes many(12, 0);
  many[5] = 65;  // 65 questions announced
  base::Bytes long_name = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label has the greatest length allowed, so no single label is at fault and only the total
  // breaks the limit.
  for (int i = 0; i < 5; ++i) {  // 5 labels of 63: 321 bytes
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  // The name starts at offset 12 and is a pointer to offset 12; a reader that just followed it
  // would never finish.
  base::Bytes self_loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
  // Offset 14 holds a well-formed name "a", so the pointer is refused only because it points ahead
  // of itself.
  base::Bytes forward = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 1, 'a', 0, 0, 12, 0, 1};
  base::Bytes two_step_loop = {0,   0,    0,  0, 0,  2, 0, 0,    0,  0, 0,  0, 1,
                               'a', 0xC0, 18, 0, 12, 0, 1, 0xC0, 12, 0, 12, 0, 1};
  // One label of three bytes. Written as text it would look the same as the two labels "a" and
  // "b".
  base::Bytes dotted = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 12, 0, 1};
  base::Bytes oversized = good;
  // Padding after the last record is allowed, as checked below, so only the size can be the reason
  // for refusing this one.
  oversized.resize(kMaxPacket + 1, 0);

  const std::pair<const char*, base::Bytes> cases[] = {
      {"empty", {}},
      {"header only, question missing", base::Bytes(good.begin(), good.begin() + 12)},
      {"truncated question", base::Bytes(good.begin(), good.end() - 1)},
      {"more than 64 records", many},
      {"name over 255 bytes", long_name},
      {"pointer to itself", self_loop},
      {"pointer forwards", forward},
      {"two pointers in a loop", two_step_loop},
      {"label with a dot", dotted},
      {"over 9000 bytes", oversized},
      {"reserved label type", with([](base::Bytes& b) { b[12] = 0x40; })},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(parse_packet(bytes)) << name;

  // Padding after the last record is ignored, and a name of exactly 255 bytes is read.
  EXPECT_TRUE(parse_packet(with([](base::Bytes& b) { b.insert(b.end(), 10, 0); })));
  base::Bytes longest = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    longest.push_back(63);
    longest.insert(longest.end(), 63, 'a');
  }
  // Three labels of 64 bytes with their length bytes, one of 62 and the closing zero: 192 + 62 + 1
  // = 255.
  longest.push_back(61);
  longest.insert(longest.end(), 61, 'b');
  longest.insert(longest.end(), {0, 0, 12, 0, 1});
  EXPECT_TRUE(parse_packet(longest));

  // Record data that does not fill its record exactly.
  Packet txt = response("x", {"dnsaddr=/ip4/1.2.3.4/tcp/1"});
  base::Bytes bad_txt = build_packet(txt);
  // The TXT string ends the packet, so this index is its length byte. It goes from 26 to 27 while
  // the record still holds 27 bytes, length byte included, so the string needs one byte too many.
  bad_txt[bad_txt.size() - txt.additionals[0].txt[0].size() - 1] += 1;  // string runs past
  EXPECT_FALSE(parse_packet(bad_txt));
}

TEST(MdnsPacket, KeepsOnlyTcpAddressesOfOnePeerPerName) {
  const PeerId us = new_peer();
  const PeerId peer = new_peer();
  const PeerId other = new_peer();
  struct Case {
    const char* name;
    Packet packet;
    std::vector<std::string> expected;  // addresses found for `peer`
  };
  // An unreadable id costs only its own string, but a second readable id under one name costs the
  // whole name, even the addresses that were fine.
  const Case cases[] = {
      {"two addresses, second kept last",
       response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer), dnsaddr("/ip4/10.0.0.2/tcp/2", peer)}),
       {"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/2"}},
      {"the TXT in the answers",
       response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer)}, true),
       {"/ip4/10.0.0.1/tcp/1"}},
      {"non-TCP and IPv6 addresses skipped",
       response("a", {dnsaddr("/ip4/10.0.0.1/udp/1/quic-v1", peer), dnsaddr("/ip6/::1/tcp/1", peer),
                      dnsaddr("/ip4/10.0.0.1/tcp/1", peer)}),
       {"/ip4/10.0.0.1/tcp/1"}},
      {"a foreign id under the same name drops the name",
       response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer), dnsaddr("/ip4/10.0.0.9/tcp/9", other)}),
       {}},
      {"addresses without an id, other strings, and a bad id skipped",
       response("a",
                {"dnsaddr=/ip4/10.0.0.1/tcp/1", "hello=world",
                 "dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/0OIl", dnsaddr("/ip4/10.0.0.3/tcp/3", peer)}),
       {"/ip4/10.0.0.3/tcp/3"}},
      {"our own id", response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", us)}), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& one : read_announcements(c.packet, us)) {
      EXPECT_EQ(one.peer, peer) << c.name;
      found.push_back(one.address.to_string());
    }
    // The comparison includes order: addresses come out in the order in which the TXT strings list
    // them.
    EXPECT_EQ(found, c.expected) << c.name;
  }

  // A TXT under another name than the PTR's target, or a PTR for another service, counts not.
  Packet stray = response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer)});
  // The PTR still points to "a", so nothing refers to this TXT record any more.
  stray.additionals[0].name = "b._p2p._udp.local";
  EXPECT_TRUE(read_announcements(stray, us).empty());
  Packet elsewhere = response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer)});
  // The TXT record is untouched and valid; without a PTR for our service it must not be used.
  elsewhere.answers[0].name = "_other._udp.local";
  EXPECT_TRUE(read_announcements(elsewhere, us).empty());
  // Names match without regard to letter case.
  Packet upper = response("a", {dnsaddr("/ip4/10.0.0.1/tcp/1", peer)});
  upper.answers[0].name = "_P2P._UDP.LOCAL";
  EXPECT_THAT(read_announcements(upper, us), ::testing::SizeIs(1));
}

TEST(MdnsPacket, AnswersOnlyQueriesForTheService) {
  auto query = [](std::string name, std::uint16_t type, std::uint16_t klass) {
    Packet p;
    p.questions.push_back({std::move(name), type, klass});
    return p;
  };
  EXPECT_TRUE(asks_for_peers(query("_p2p._udp.local", kTypePtr, kClassIn)));
  // In a question the top class bit asks for a unicast reply. 0x8001 without that bit is 1, class
  // IN, so the query still counts, and type ANY covers PTR.
  EXPECT_TRUE(asks_for_peers(query("_p2p._udp.local", kTypeAny, 0x8001)));  // unicast bit
  EXPECT_FALSE(asks_for_peers(query("_p2p._udp.local", kTypeTxt, kClassIn)));
  EXPECT_FALSE(asks_for_peers(query("_http._tcp.local", kTypePtr, kClassIn)));
  // The right name and type are not enough; a class other than IN is no query for us.
  EXPECT_FALSE(asks_for_peers(query("_p2p._udp.local", kTypePtr, 3)));
  // Names are written as length-prefixed labels. The hex escapes stop at '_' and 'l', which are no
  // hex digits; a label starting with a to f would be swallowed into the escape.
  EXPECT_THAT(text(build_packet(query("_p2p._udp.local", kTypePtr, kClassIn))),
              ::testing::HasSubstr("\x04_p2p\x04_udp\x05local"));
}

}  // namespace
}  // namespace tavrix::connect::mdns
