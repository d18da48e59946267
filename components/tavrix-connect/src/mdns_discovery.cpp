/*
 * Finds peers on the local network over multicast DNS and answers others that look for this one.
 * The free functions build and interpret packets without touching the network; State owns the
 * socket, timers and peer table and runs on one io_context. Queries go out at growing intervals,
 * and each received packet is either answered, if it asks for peers, or has its announcements
 * merged into the table, with additions and removals reported to the handler. One timer serves the
 * earliest expiry. Callbacks hold only weak references to State, so it must be owned by a
 * shared_ptr before open and start are called.
 */
#include "mdns_discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "interfaces.hpp"

namespace tavrix::connect::mdns {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kDnsaddr = "dnsaddr=";
// Larger than the biggest UDP payload over IPv4, so a datagram is never cut off and handle sees
// its true size when it applies kMaxPacket.
constexpr std::size_t kReceiveBuffer = 65536;

// The peer id at the end of an address text ("/.../p2p/<id>"), if any.
std::optional<PeerId> trailing_peer(std::string_view address) {
  // The last "/p2p/" counts, so where an address names several peers the final one is taken.
  const auto at = address.rfind("/p2p/");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view id = address.substr(at + 5);
  // The id must end the address: text such as "/p2p/<id>/more" names no trailing peer.
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return PeerId::from_base58(id);
}

}  // namespace

// Follows each PTR answer for the service to the TXT records bearing the name it points at, and
// reads one address from each "dnsaddr=" text. Everything under one PTR must name a single peer,
// or that whole group is dropped.
std::vector<Announcement> read_announcements(const Packet& packet, const PeerId& own) {
  std::vector<Announcement> out;
  if (!packet.response) return out;
  std::vector<const Record*> txt;
  for (const auto* section : {&packet.answers, &packet.additionals}) {
    for (const auto& record : *section) {
      if (record.type == kTypeTxt) txt.push_back(&record);
    }
  }
  for (const auto& answer : packet.answers) {
    if (answer.type != kTypePtr || !same_name(answer.name, kServiceName)) continue;
    std::optional<PeerId> group;
    std::vector<Announcement> found;
    bool foreign = false;
    for (const Record* record : txt) {
      if (!same_name(record->name, answer.ptr)) continue;
      for (const auto& text : record->txt) {
        if (!text.starts_with(kDnsaddr)) continue;
        const std::string_view address = std::string_view(text).substr(kDnsaddr.size());
        const auto peer = trailing_peer(address);
        if (!peer) continue;
        // The peer is noted before the address is parsed, so even an address that cannot be used
        // here still exposes a group that mixes peers.
        if (group && *group != *peer) foreign = true;
        group = *peer;
        auto tcp = parse_tcp_multiaddr(address);
        if (!tcp) continue;
        // The peer id is carried beside the address, so it is removed from the address itself.
        tcp->peer.reset();
        // The shorter lifetime wins: a PTR of 120 s with a TXT of 60 s gives 60, and a zero in
        // either makes it a goodbye.
        const Announcement one{*peer, *tcp, std::min(answer.ttl, record->ttl)};
        if (std::find(found.begin(), found.end(), one) == found.end()) found.push_back(one);
      }
    }
    // Multicast loopback is on, so our own answers come back to us and are dropped here.
    if (foreign || !group || *group == own) continue;
    for (auto& one : found) {
      // The lifetime is left out of this comparison: if two PTR answers lead to the same peer and
      // address, the first one's lifetime stands.
      const bool seen = std::any_of(out.begin(), out.end(), [&](const Announcement& a) {
        return a.peer == one.peer && a.address == one.address;
      });
      if (!seen) out.push_back(std::move(one));
    }
  }
  return out;
}

bool asks_for_peers(const Packet& packet) {
  if (packet.response) return false;
  return std::any_of(packet.questions.begin(), packet.questions.end(), [](const Question& q) {
    // In mDNS the top bit of a question's class asks for a unicast reply and is not part of the
    // class, so 0x8001 is matched as 1.
    const std::uint16_t klass = q.klass & 0x7FFF;
    return (q.type == kTypePtr || q.type == kTypeAny) && (klass == kClassIn || klass == 255) &&
           same_name(q.name, kServiceName);
  });
}

Packet peer_query() {
  Packet packet;
  packet.questions.push_back({std::string(kServiceName), kTypePtr, kClassIn});
  return packet;
}

// The PTR points at an instance name and each address gets its own TXT record under that name,
// which is the link read_announcements follows. With no addresses only the PTR remains, and a
// reader learns nothing from it.
Packet answer_for(std::string_view peer_name, const std::vector<std::string>& addresses,
                  const PeerId& own, std::uint32_t ttl) {
  Packet packet;
  packet.response = true;
  const std::string instance = fmt::format("{}.{}", peer_name, kServiceName);
  packet.answers.push_back(
      Record{std::string(kServiceName), kTypePtr, kClassIn, ttl, instance, {}});
  const std::string id = own.to_base58();
  for (const auto& address : addresses) {
    packet.additionals.push_back(Record{instance,
                                        kTypeTxt,
                                        kClassIn,
                                        ttl,
                                        {},
                                        {fmt::format("{}{}/p2p/{}", kDnsaddr, address, id)}});
  }
  return packet;
}

std::string random_peer_name() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 64> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // The name only tells our answers apart; a fixed fallback is harmless.
    std::fill(random.begin(), random.end(), std::uint8_t{7});
  }
  // The first random byte sets the length, 32 to 63, and the following ones pick the letters. 63
  // is the longest label DNS allows and also the last index of the array, so the loop stays inside
  // it. The fallback of all sevens gives 32 + 7 = 39 times the letter h.
  const std::size_t length = 32 + random[0] % 32;
  std::string name;
  for (std::size_t i = 1; i <= length; ++i) name += kAlphabet[random[i] % kAlphabet.size()];
  return name;
}

// ---- The member -----------------------------------------------------------------------------

struct MdnsDiscovery::State : std::enable_shared_from_this<MdnsDiscovery::State> {
  struct Address {
    TcpMultiaddr address;
    Clock::time_point expires;
  };
  struct Peer {
    // Set once and not renewed by later announcements.
    std::uint64_t order = 0;  // when first found, for eviction
    std::vector<Address> addresses;
  };

  State(asio::io_context& io, PeerId local, DiscoverySettings settings, Handler handler)
      : io(io),
        socket(io),
        query_timer(io),
        expiry_timer(io),
        local(std::move(local)),
        settings(settings),
        handler(std::move(handler)),
        name(random_peer_name()),
        buffer(kReceiveBuffer) {}

  asio::io_context& io;
  asio::ip::udp::socket socket;
  asio::steady_timer query_timer;
  asio::steady_timer expiry_timer;
  std::unique_ptr<detail::InterfaceWatcher> watcher;
  PeerId local;
  DiscoverySettings settings;
  Handler handler;
  std::string name;
  std::vector<std::uint8_t> buffer;
  asio::ip::udp::endpoint sender;
  // Both the guard against joining twice and the list of interfaces that multicast sends on.
  std::set<unsigned> joined;  // interface indexes in the group
  // Texts without the "/p2p/<id>" ending, which answer_for adds.
  std::vector<std::string> addresses;
  std::map<PeerId, Peer> peers;
  std::uint64_t next_order = 0;
  // Zero means no query has been sent yet.
  std::chrono::milliseconds query_interval{0};
  bool closed = false;

  // Sets up the socket step by step and returns the first failure as text; whatever was opened by
  // then is left for the caller to close.
  std::expected<void, std::string> open() {
    std::error_code ec;
    auto fail = [&](std::string_view step) {
      return std::unexpected(fmt::format("{}: {}", step, ec.message()));
    };
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return fail("cannot open the discovery socket");
    // Both sharing options have to be set before bind, so that other mDNS programs on this machine
    // can hold the same port.
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("cannot share the discovery port");
    const int on = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      ec = std::error_code(errno, std::system_category());
      return fail("cannot share the discovery port");
    }
    socket.bind({asio::ip::address_v4::any(), kPort}, ec);
    if (ec) return fail(fmt::format("cannot bind 0.0.0.0:{}", kPort));
    socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return fail("cannot set up multicast");
    // Watching starts before the first join_all, so an interface that appears between the two
    // still triggers another pass.
    watcher = detail::InterfaceWatcher::start(io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->join_all();
    });
    if (!watcher) return std::unexpected(std::string("cannot watch the network interfaces"));
    join_all();
    return {};
  }

  void start() {
    receive();
    // The first query is posted and not sent here, so it runs from the io_context after create has
    // returned to a caller on that thread.
    asio::post(io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->query();
    });
  }

  void close() {
    // Cancelling does not recall handlers that are already queued with success; they test this
    // flag and stop.
    closed = true;
    watcher.reset();
    std::error_code ignored;
    query_timer.cancel();
    expiry_timer.cancel();
    socket.close(ignored);
  }

  // Joins the group on every multicast interface not joined yet; forgets interfaces gone.
  void join_all() {
    if (closed) return;
    const auto interfaces = detail::multicast_ipv4_interfaces();
    std::set<unsigned> present;
    for (const auto& interface : interfaces) {
      present.insert(interface.index);
      if (joined.contains(interface.index)) continue;
      ip_mreqn request{};
      std::memcpy(&request.imr_multiaddr.s_addr, kGroup.data(), kGroup.size());
      request.imr_ifindex = static_cast<int>(interface.index);
      if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                       sizeof(request)) == 0 ||
          errno == EADDRINUSE) {
        joined.insert(interface.index);
      }
    }
    // An index that is gone must leave the set, or the interface would be skipped when it returns.
    std::erase_if(joined, [&](unsigned index) { return !present.contains(index); });
  }

  // Sends a packet to the group on every joined interface.
  void multicast(const base::Bytes& bytes) {
    const asio::ip::udp::endpoint group(asio::ip::address_v4(kGroup), kPort);
    for (const unsigned index : joined) {
      ip_mreqn request{};
      request.imr_ifindex = static_cast<int>(index);
      // The outgoing interface is a setting of the socket, not of the packet, so it is changed
      // before each send. A failure skips that interface and the others still get the packet.
      if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request,
                       sizeof(request)) != 0) {
        continue;
      }
      std::error_code ignored;
      socket.send_to(asio::buffer(bytes), group, 0, ignored);
    }
  }

  // Sends a query and arms the timer for the next one, doubling the wait up to the maximum. With a
  // first interval of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5.
  void query() {
    if (closed) return;
    multicast(build_packet(peer_query()));
    query_interval = query_interval.count() == 0
                         ? settings.first_query_interval
                         : std::min(query_interval * 2, settings.max_query_interval);
    query_timer.expires_after(query_interval);
    query_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->query();
    });
  }

  // Only one receive is pending at a time, because buffer and sender are shared. The packet is
  // handled fully before the next receive is started, so answer can still rely on sender.
  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [weak = weak_from_this()](std::error_code ec, std::size_t size) {
                                auto self = weak.lock();
                                if (!self || self->closed) return;
                                if (!ec) self->handle(size);
                                self->receive();
                              });
  }

  void handle(std::size_t size) {
    if (size > kMaxPacket) return;
    const auto packet = parse_packet(base::ByteView(buffer.data(), size));
    if (!packet) return;
    // A response never counts as asking, so a packet is answered or learned from, not both.
    // Anything else is ignored.
    if (asks_for_peers(*packet)) return answer(*packet);
    if (packet->response) learn(read_announcements(*packet, local));
  }

  void answer(const Packet& query) {
    // Without addresses there is nothing to offer, so the query goes unanswered.
    if (addresses.empty()) return;
    // Only the first max_announced addresses are sent, so their order in the list matters.
    const std::size_t count = std::min(addresses.size(), settings.max_announced);
    Packet reply =
        answer_for(name,
                   std::vector<std::string>(addresses.begin(),
                                            addresses.begin() + static_cast<std::ptrdiff_t>(count)),
                   local, settings.ttl);
    // A querier that sends from the mDNS port listens to the group, so the answer goes to everyone
    // there.
    if (sender.port() == kPort) return multicast(build_packet(reply));
    // A one-shot querier on another port gets the answer directly, with its id and question.
    reply.id = query.id;
    reply.questions = query.questions;
    std::error_code ignored;
    socket.send_to(asio::buffer(build_packet(reply)), sender, 0, ignored);
  }

  // Merges announcements into the table and gathers the changes into at most two events. The
  // handler is called last, once the table and the expiry timer are up to date.
  void learn(const std::vector<Announcement>& announcements) {
    if (announcements.empty()) return;
    const auto now = Clock::now();
    DiscoveryEvent found{DiscoveryEvent::Kind::Discovered, {}};
    DiscoveryEvent gone{DiscoveryEvent::Kind::Expired, {}};
    for (const auto& one : announcements) {
      auto it = peers.find(one.peer);
      if (one.ttl == 0) {  // a goodbye
        if (it == peers.end()) continue;
        auto& list = it->second.addresses;
        const auto before = list.size();
        std::erase_if(list, [&](const Address& a) { return a.address == one.address; });
        // Reported only if the address was really known, so a repeated goodbye stays silent.
        if (list.size() != before) gone.pairs.emplace_back(one.peer, one.address.to_string());
        if (list.empty()) peers.erase(it);
        continue;
      }
      const auto expires = now + std::chrono::seconds(one.ttl);
      if (it == peers.end()) {
        if (peers.size() >= settings.max_peers) evict_oldest_peer();
        // The peer is inserted after making room, and its number comes from a counter that only
        // rises, so a lower number means found earlier.
        it = peers.emplace(one.peer, Peer{next_order++, {}}).first;
      }
      auto& list = it->second.addresses;
      auto known = std::find_if(list.begin(), list.end(),
                                [&](const Address& a) { return a.address == one.address; });
      if (known != list.end()) {
        // A known address only gets a new deadline; it is not reported again and keeps its place
        // in the list.
        known->expires = expires;
        continue;
      }
      // New addresses go to the back and renewals do not move them, so the front is the one
      // learned first.
      if (list.size() >= settings.max_addresses_per_peer) list.erase(list.begin());
      list.push_back({one.address, expires});
      found.pairs.emplace_back(one.peer, one.address.to_string());
    }
    schedule_expiry();
    if (!gone.pairs.empty()) handler(std::move(gone));
    if (!found.pairs.empty()) handler(std::move(found));
  }

  // Goes by when a peer was first found, not last heard: a peer that keeps announcing itself can
  // still be the one removed. The scan is linear in the number of peers.
  void evict_oldest_peer() {
    auto oldest = std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    if (oldest != peers.end()) peers.erase(oldest);
  }

  // Points the single timer at the earliest deadline in the table, so it has to be called again
  // after each change to the deadlines.
  void schedule_expiry() {
    std::optional<Clock::time_point> next;
    for (const auto& [peer, entry] : peers) {
      for (const auto& address : entry.addresses) {
        if (!next || address.expires < *next) next = address.expires;
      }
    }
    if (!next) {
      expiry_timer.cancel();
      return;
    }
    // Setting a new time cancels the wait already pending; its handler gets an error and returns,
    // so only the latest wait leads to expire.
    expiry_timer.expires_at(*next);
    expiry_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->closed) self->expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    DiscoveryEvent gone{DiscoveryEvent::Kind::Expired, {}};
    for (auto it = peers.begin(); it != peers.end();) {
      auto& list = it->second.addresses;
      std::erase_if(list, [&](const Address& a) {
        // A deadline equal to now counts as passed, so the address the timer was set for goes in
        // this round and the timer is not set again for the same moment.
        if (a.expires > now) return false;
        gone.pairs.emplace_back(it->first, a.address.to_string());
        return true;
      });
      // erase returns the following entry, so the loop goes on correctly after removing a peer
      // that has no addresses left.
      it = list.empty() ? peers.erase(it) : std::next(it);
    }
    schedule_expiry();
    if (!gone.pairs.empty()) handler(std::move(gone));
  }
};

// Either returns a member that is already receiving, with its first query posted, or the text of
// the step that failed.
std::expected<std::unique_ptr<MdnsDiscovery>, std::string> MdnsDiscovery::create(
    asio::io_context& io, const PeerId& local, DiscoverySettings settings, Handler handler) {
  auto state = std::make_shared<State>(io, local, settings, std::move(handler));
  if (auto opened = state->open(); !opened) {
    // Releases the socket and the interface watcher that open may have set up before it failed.
    state->close();
    return std::unexpected(opened.error());
  }
  state->start();
  return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(std::move(state)));
}

// Closing stops the timers, the watcher and the socket; handlers still queued find State gone or
// closed and do nothing.
MdnsDiscovery::~MdnsDiscovery() {
  state_->close();
}

// Takes effect with the next answer; nothing is announced by this call. An empty list stops
// answering. There is no lock, so call it on the io_context's thread.
void MdnsDiscovery::set_addresses(std::vector<std::string> addresses) {
  state_->addresses = std::move(addresses);
}

const std::string& MdnsDiscovery::peer_name() const {
  return state_->name;
}

}  // namespace tavrix::connect::mdns
