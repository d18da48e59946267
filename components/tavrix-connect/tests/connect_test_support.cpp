/*
 * Gives the connect tests two kinds of peer: a Swarm in this process and a Node.js child process.
 * TestNode creates, uses and destroys its swarm on an IoThread and queues the swarm's events under
 * a mutex for the tests to wait on. JsPeer writes JSON commands to the child's stdin, one per
 * line, while a reader thread parses the lines from its stdout into a list that wait_for searches.
 * Its constructor returns only after the child's ready line, which supplies the peer id and
 * address.
 */
#include "connect_test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace tavrix::connect::testing {

// The work guard keeps run() from returning while nothing is queued, so it must exist before the
// thread starts.
IoThread::IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() {
  work_.reset();
  // Makes run() return without waiting for handlers still pending; the join then waits for the one
  // in progress.
  io_.stop();
  thread_.join();
}

TestNode::TestNode(SwarmSettings settings)
    : key_(Ed25519Keypair::generate().value()), id_(PeerId::from_public_key(key_.public_key())) {
  // Set before the swarm is created, because the event callback uses it. Tests may replace it, and
  // an empty result leaves the request unanswered.
  responder = [](const InboundRequest&) {
    return DirectPayloadResponse{true, std::string(kDeliveredAck)};
  };
  swarm_ = io_.call([&] {
    return Swarm::create(io_.context(), key_, settings,
                         [this](SwarmEvent event) {
                           if (auto* request = std::get_if<InboundRequest>(&event)) {
                             auto answer = responder(*request);
                             if (answer) {
                               // The channel is moved out here, so the InboundRequest queued below
                               // no longer holds a usable one.
                               swarm_->send_response(std::move(request->channel), *answer);
                             } else {
                               // Keeping the channel prevents the ResponseOmission that dropping
                               // it would cause, so a test can let a request time out.
                               held_channels.push_back(std::move(request->channel));
                             }
                           }
                           // Locked only now, so the responder runs without the mutex.
                           std::lock_guard lock(mutex_);
                           events_.push_back(std::move(event));
                           cv_.notify_all();
                         })
        .value();
  });
}

// Stops while the io thread still runs, as the swarm has to be destroyed on it.
TestNode::~TestNode() {
  stop();
}

void TestNode::stop() {
  io_.call([&] {
    // The swarm goes before the held channels. A second call finds nothing left to free and does
    // no harm.
    swarm_.reset();
    held_channels.clear();
    return 0;
  });
}

std::string TestNode::listen_loopback() {
  auto listened = io_.call([&] { return swarm_->listen("/ip4/127.0.0.1/tcp/0"); });
  if (!listened) throw std::runtime_error(listened.error().message());
  auto event = wait_for<NewListenAddr>();
  if (!event) throw std::runtime_error("no listen address");
  return event->address + "/p2p/" + id_.to_base58();
}

JsPeer::JsPeer(std::vector<std::string> options) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 for stdin
  // and stdout do not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string dir = TAVRIX_CONNECT_JS_DIR;
  std::vector<std::string> args = {"/usr/bin/node", "--import", dir + "/polyfill.mjs",
                                   dir + "/peer.mjs"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent keeps only its own ends. With its copy of the child's stdout closed, the reader
  // sees the end once the child is gone.
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) throw std::runtime_error("node did not start");
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read may bring several lines or part of one. Each complete line is taken off, and an
      // unfinished rest stays in pending for the next read.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        // With exceptions off, a line that is not JSON becomes a discarded value, which wait_for
        // skips.
        auto line = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    // Wakes waiting tests at once when the child ends, rather than leaving them to their time-out.
    ended_ = true;
    cv_.notify_all();
  });
  auto ready = wait_for("ready", 60s);
  if (!ready) throw std::runtime_error("the js peer did not start");
  peer_id_ = ready->at("peerId");
  address_ = ready->at("addrs").at(0);
}

JsPeer::~JsPeer() {
  ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The killed child's output has ended, so the reader leaves its loop. out_ is closed only after
  // this join, because the reader still uses it.
  reader_.join();
  ::close(out_);
}

std::string JsPeer::tcp_address() const {
  // Without a /p2p/ part, find gives npos and the whole address is returned.
  return address_.substr(0, address_.find("/p2p/"));
}

void JsPeer::send(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  std::size_t at = 0;
  while (at < line.size()) {
    // A pipe may accept only part of the line, so the rest is written from where the last write
    // stopped.
    const ssize_t n = ::write(in_, line.data() + at, line.size() - at);
    if (n <= 0) throw std::runtime_error("write to the js peer failed");
    at += static_cast<std::size_t>(n);
  }
}

// Takes the first line with this event out of the list and leaves the others for later calls, so
// events may be awaited in a different order than they came. The result is empty on time-out or
// when the child ended without such a line.
std::optional<nlohmann::json> JsPeer::wait_for(const std::string& event,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->is_object() && it->value("event", "") == event) {
        found = std::move(*it);
        lines_.erase(it);
        return true;
      }
    }
    // Reached only after the search failed, so lines that arrived before the child ended are still
    // found.
    return ended_;
  });
  return found;
}

// The digest is just 64 times the letter a, not the payload's hash, so it suits only tests that do
// not verify it.
P2PMessageEnvelope sample_envelope(const std::string& id, const std::string& from,
                                   const std::string& to) {
  return {id,
          from,
          to,
          "sync_note",
          R"({"note":"hello","timestamp":"2024-05-01T10:00:00+00:00"})",
          std::string(64, 'a'),
          "2024-05-01T10:00:00+00:00"};
}

nlohmann::json envelope_json(const P2PMessageEnvelope& e) {
  return {
      {"id", e.id},          {"from_peer", e.from_peer},       {"to_peer", e.to_peer},
      {"kind", e.kind},      {"payload_json", e.payload_json}, {"sha256_digest", e.sha256_digest},
      {"sent_at", e.sent_at}};
}

}  // namespace tavrix::connect::testing
