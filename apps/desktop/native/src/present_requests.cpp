/*
 * Lets a second start ask the running program to show its window, over an abstract Unix socket
 * named after the data folder. In the running program, listen binds the socket and starts a thread
 * in serve, which waits for connections or the wake eventfd; answer reads one line, posts the
 * callback to the main thread and replies once it ran. ask_running_program_to_present is the other
 * end: it connects, checks who listens, sends the line and waits for the reply. Both ends share
 * the name, the line format and the deadline helpers, so they must change together.
 */
#include "present_requests.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "tavrix/base/crypto.hpp"

namespace tavrix::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerb = "present";
constexpr std::string_view kAnswer = "presented\n";
// How long the running program waits for a request's line, and for its main loop to present.
constexpr auto kRequestLimit = std::chrono::seconds(1);
// One request is bounded by one second to read, two for the main loop and one to send, about four
// in all.
constexpr auto kMainLoopLimit = std::chrono::seconds(2);

// Admits the codes 0x21 to 0x7e, so an id can hold no blank or line feed that would break the
// request line. The longest request is 7 + 1 + 200 + 1 = 209 bytes, within
// kMaxPresentRequestBytes.
bool valid_startup_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxStartupIdBytes &&
         std::ranges::all_of(id, [](char c) { return c > ' ' && c < '\x7f'; });
}

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t size = 0;
};

AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof(out.address.sun_path) - 1);
  name.copy(out.address.sun_path + 1, length);  // sun_path[0] stays NUL
  // The size ends with the name, because in the abstract namespace every byte counts, trailing
  // zeros included. A name from present_socket_name has 15 + 64 = 79 bytes, so it is not cut.
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return out;
}

// The process at the other end of `fd`: the one that connected, or the one that listens.
std::optional<ucred> peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

// Waits until `fd` is ready for `events`; false at `deadline`, on a failure or a hang-up alone.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // This also keeps a negative timeout from poll, which would wait without end.
    if (left <= 0) return false;
    pollfd ready{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left));
    // A signal only restarts the wait, with the time left worked out again.
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (ready.revents & events) != 0;
  }
}

// One line of at most `limit` bytes with its line feed, read before `deadline`; without its
// line feed. Nothing when the peer sends more, less or nothing in time.
std::optional<std::string> read_line(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string line;
  std::array<char, kMaxPresentRequestBytes> buffer{};
  while (line.size() < limit) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const std::size_t wanted = std::min(buffer.size(), limit - line.size());
    // Not blocking even after poll, so that a false wake-up cannot hold the thread past the
    // deadline; EAGAIN leads back to wait_for.
    const ssize_t n = ::recv(fd, buffer.data(), wanted, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the peer closed before its line feed.
    if (n <= 0) return std::nullopt;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      if (end + 1 != line.size()) return std::nullopt;  // more than one line
      line.pop_back();
      return line;
    }
  }
  return std::nullopt;
}

// Sends in as many pieces as the socket takes, all under one deadline. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string present_socket_name(const fs::path& data_dir) {
  std::error_code error;
  // Made absolute first, as a relative path that does not exist could stay relative below. Each
  // step that fails falls back to the path before it.
  fs::path place = fs::absolute(data_dir, error);
  if (error) place = data_dir;
  fs::path resolved = fs::weakly_canonical(place, error);
  if (error) resolved = place;
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return "tavrix-desktop/" + base::sha256_hex(base::ByteView(
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string present_request(std::string_view startup_id) {
  std::string line(kVerb);
  // An invalid id is dropped and the request still goes out, so the window can be presented
  // without it.
  if (valid_startup_id(startup_id)) {
    line += ' ';
    line += startup_id;
  }
  line += '\n';
  return line;
}

std::optional<std::string> read_present_request(std::string_view line) {
  if (line == kVerb) return std::string();
  // "presentx" is refused here; "present " with nothing after the blank is refused below, as an
  // empty id is not valid.
  if (!line.starts_with(kVerb) || line.size() <= kVerb.size() || line[kVerb.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view id = line.substr(kVerb.size() + 1);
  if (!valid_startup_id(id)) return std::nullopt;
  return std::string(id);
}

PresentRequests::PresentRequests(base::UniqueFd socket, base::UniqueFd wake,
                                 std::shared_ptr<MainThreadQueue> queue, Present present)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      queue_(std::move(queue)),
      present_(std::move(present)) {}

std::unique_ptr<PresentRequests> PresentRequests::listen(const fs::path& data_dir,
                                                         std::shared_ptr<MainThreadQueue> queue,
                                                         Present present) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return nullptr;
  const AbstractAddress name = abstract_address(present_socket_name(data_dir));
  // Binding fails while another socket has the name. An abstract name goes with its socket, so
  // there is no old file to remove first.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&name.address), name.size) != 0 ||
      ::listen(socket.get(), 4) != 0) {
    return nullptr;
  }
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;
  std::unique_ptr<PresentRequests> requests(new PresentRequests(
      std::move(socket), std::move(wake), std::move(queue), std::move(present)));
  // The thread starts only once the object is complete. If it cannot start, the destructor finds
  // nothing to join.
  try {
    requests->thread_ = std::thread([listening = requests.get()] { listening->serve(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return requests;
}

// The write wakes serve from its poll. The descriptors close after the join, when the members are
// destroyed, so the thread does not use a closed one.
PresentRequests::~PresentRequests() {
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void PresentRequests::serve() {
  for (;;) {
    std::array<pollfd, 2> ready{pollfd{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is tested first, so stopping wins over a waiting connection. A socket that reports
    // only an error ends the loop too, which would otherwise spin.
    if (ready[1].revents != 0 || (ready[0].revents & POLLIN) == 0) return;
    const base::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) answer(connection.get());
  }
}

void PresentRequests::answer(int connection) {
  const std::optional<ucred> peer = peer_of(connection);
  // A process of another user gets no answer; its connection is just closed.
  if (!peer || peer->uid != ::geteuid()) return;
  const auto line = read_line(connection, kMaxPresentRequestBytes, Clock::now() + kRequestLimit);
  const auto startup_id = line ? read_present_request(*line) : std::nullopt;
  if (!startup_id) return;

  struct Presented {
    std::mutex mutex;  // guards done
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the posted task, which may run after this function gave up waiting. For the same
  // reason the task copies present_ and the id and does not touch this object.
  auto presented = std::make_shared<Presented>();
  queue_->post([present = present_, id = *startup_id, presented] {
    present(id);
    {
      const std::lock_guard lock(presented->mutex);
      presented->done = true;
    }
    presented->changed.notify_all();
  });
  {
    std::unique_lock lock(presented->mutex);
    // The predicate covers a task that finished before the wait began. After a timeout no answer
    // is sent, though the task may still run later.
    if (!presented->changed.wait_for(lock, kMainLoopLimit, [&] { return presented->done; })) {
      return;
    }
  }
  (void)send_all(connection, kAnswer, Clock::now() + kRequestLimit);
}

bool ask_running_program_to_present(const fs::path& data_dir, pid_t holder,
                                    std::string_view startup_id, std::chrono::milliseconds limit) {
  // One deadline covers both the sending and the reading.
  const Clock::time_point deadline = Clock::now() + limit;
  // Not blocking: a program whose queue of connections is full answers no, at once.
  const base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  const AbstractAddress name = abstract_address(present_socket_name(data_dir));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&name.address), name.size) != 0) {
    return false;
  }
  const std::optional<ucred> peer = peer_of(socket.get());
  // The listener is checked before anything is sent to it.
  if (!peer || peer->uid != ::geteuid() || peer->pid != holder) return false;
  if (!send_all(socket.get(), present_request(startup_id), deadline)) return false;
  const auto answer = read_line(socket.get(), kAnswer.size(), deadline);
  // read_line took the line feed off, so it is put back for the comparison.
  return answer && *answer + '\n' == kAnswer;
}

}  // namespace tavrix::desktop
