#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tavrix/base/http.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/brain_error.hpp"
#include "tavrix/brain/brain_provider.hpp"
#include "tavrix/brain/chat.hpp"
#include "tavrix/brain/inference_config.hpp"
#include "tavrix/brain/key_store.hpp"
#include "tavrix/brain/runtime_lease.hpp"
#include "tavrix/brain/runtime_status.hpp"

namespace tavrix::brain {

// How a start waits for the server to load its model: up to `max_probes` health probes with a
// pause after each one that fails. The application keeps the defaults; tests shorten them.
struct ServerProbeSchedule {
  std::uint32_t max_probes = 60;
  std::chrono::milliseconds pause{500};
};

struct LlamaCppEngineOptions {
  // The label of the key store the model library seals with, shown in the status.
  std::string key_backend{PlatformKeyStore::kLocalKeystoreLabel};
  ServerProbeSchedule probes{};
  // Where the server this engine starts is recorded while it runs (server_record.hpp), for the
  // next start of the application to end it if this process ends abruptly; empty: not recorded.
  std::filesystem::path server_record{};
};

// Asked by a start before it stops the running server and between its health probes: false
// makes the start give way (its server, if spawned, is stopped, and it fails).
using StartWanted = std::function<bool()>;

// The application's handle on the local inference server "llama-server": it starts the server
// on a model file, talks to it over HTTP on 127.0.0.1 at `port`, and stops it. One engine per
// process, shared by every caller.
//
// The engine talks only to the server it started and still runs: a health probe counts, and a
// chat request is sent, only on a connection whose far end that live process itself holds
// (accepted on its own socket: the kernel's socket lookup names the far end, and the server's
// descriptors hold it). Another program listening on the port is never taken for it and never
// gets a byte of a conversation.
//
// Thread-safe: any number of chats, health probes and status reports run at once. Whole starts,
// stops and the shutdown are serialised by one lock, so overlapping starts never leave a second
// server behind: a start that waited finds the first one's model running and keeps it. All
// operations block (network, process and file I/O); run them on worker threads.
//
// Destroying the engine kills and reaps the server it started, then wipes the decrypted runtime
// copy the server was reading.
class LlamaCppEngine final : public BrainProvider {
 public:
  static constexpr std::uint16_t kDefaultPort = 11435;
  // Bounds a whole chat exchange (also a streamed one).
  static constexpr std::chrono::milliseconds kRequestTimeout{120'000};
  // Bounds one health probe.
  static constexpr std::chrono::milliseconds kHealthTimeout{1'200};
  // How long a request waits for the server to accept its connection before it refuses to send.
  static constexpr std::chrono::milliseconds kAcceptWait{1'000};
  // Bounds the body of a streamed completion (a whole answer is some tens of KiB).
  static constexpr std::uint64_t kMaxStreamBytes = 8 * 1024 * 1024;
  // The InferenceFailed texts of a start.
  static constexpr std::string_view kLoadTimedOutText =
      "Timed out waiting for DOVRA TAVRIX runtime server to load model weights";
  static constexpr std::string_view kShuttingDownText =
      "DOVRA TAVRIX runtime server is shutting down";
  static constexpr std::string_view kGaveWayText =
      "DOVRA TAVRIX runtime server start gave way to a newer model selection";
  // Where the kernel's socket lookup cannot be asked, the engine cannot tell its own server's
  // answers from another program's, so no server is started (followed by " (reason)").
  static constexpr std::string_view kSocketLookupUnavailableText =
      "DOVRA TAVRIX cannot tell its runtime server from another program on 127.0.0.1: the "
      "kernel's socket lookup (NETLINK_SOCK_DIAG) is unavailable";

  // <binaries_dir>/llama.cpp/llama-server.
  static std::filesystem::path server_program(const std::filesystem::path& binaries_dir);

  // The server is <binaries_dir>/llama.cpp/llama-server, the command-line program beside it
  // "llama-cli" (only its presence is reported). `inference_config` is fixed for the engine's
  // life. Nothing is started.
  LlamaCppEngine(const std::filesystem::path& binaries_dir, std::uint16_t port,
                 RuntimeInferenceConfig inference_config, LlamaCppEngineOptions options = {});
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;
  ~LlamaCppEngine() override;

  // POST /v1/chat/completions with stream false (build_chat_request_body), sent only to the
  // engine's own live server (above). Errors: Http with the client's description of a transport
  // failure or time-out, of a connection that is not the own server's (nothing is sent on it),
  // of a status outside 200..299, or of a body that is not JSON. A JSON reply without the
  // expected members is an empty reply.
  BrainResult<ChatReply> chat(std::string_view system_prompt, std::span<const ChatMessage> messages,
                              std::uint32_t max_tokens, float temperature) override;
  // True only while the server this engine started is alive and answers GET /health within
  // kHealthTimeout with a status in 200..299 on a connection it accepted itself. Whatever else
  // answers on the port, false: every decision taken on health treats a foreign program as no
  // server at all.
  bool health() override;

  // The streamed completion: clears the interrupt flag, then POSTs the chat request body with
  // stream true, to the engine's own live server only (as chat), and reads the answer line by line
  // (ChatStreamReader), handing each piece to `on_piece` as soon as it is read. The reply: the
  // pieces joined and trimmed, the model id read at the end, kStreamingBackendLabel, the piece
  // count as completion_tokens, the server's generation speed or else pieces per second, the time
  // to the first piece, and `interrupted` when an interrupt ended the stream (the text read so far
  // is then the reply). Errors: Http for a transport failure, a connection that is not the own
  // server's, the kRequestTimeout limit, a status outside 200..299, a stream that breaks without an
  // interrupt, or a body beyond kMaxStreamBytes; pieces already handed out stay handed out. Blocks
  // until the body ends; any thread.
  BrainResult<ChatReply> stream_chat(std::string_view system_prompt,
                                     std::span<const ChatMessage> messages,
                                     std::uint32_t max_tokens, float temperature,
                                     const ChatPieceSink& on_piece);

  // Runs the server on `model_path` for `model_id` with `threads` threads and waits until it
  // answers its health probe. When `model_id` is running (our own server, alive) and healthy
  // already, that server stays and the new copy (`lease`) is wiped. Otherwise the running server
  // is stopped first, the new one is started with the engine's settings and owns `lease` until
  // it stops. The server dies with this process (parent-death signal) and is recorded in
  // options.server_record while it runs. The start succeeds only while the spawned server is
  // alive and the port is answered by it alone: a server that exits while loading is reaped at
  // once and the start fails; a port that another program also listens on fails it. On every
  // failure the copy is wiped. Errors: RuntimeMissing (no server program; nothing stopped),
  // ModelNotInstalled (no model file; nothing stopped), Io with the system's text (the program
  // could not be started), InferenceFailed with kLoadTimedOutText (not healthy after the last
  // probe), with kLoadTimedOutText and ": port N on 127.0.0.1 is in use by another program" or
  // ": the server exited with status N" / ": the server was ended by signal N" (the server
  // ended while loading, or another program holds the port), with kGaveWayText (`still_wanted`
  // answered false) or kShuttingDownText; after the launch the new server is stopped. Before
  // anything is stopped or launched, InferenceFailed as check_socket_lookup gives it.
  BrainResult<void> start_runtime_server(std::string_view model_id,
                                         const std::filesystem::path& model_path,
                                         std::uint64_t threads,
                                         std::optional<DecryptedRuntimeLease> lease,
                                         const StartWanted& still_wanted = {});
  // Whether the kernel's socket lookup, on which every request and health probe relies to send
  // only to the own server, works here (detail::socket_lookup_unavailable, a few system calls).
  // Where it does not, fails with InferenceFailed holding kSocketLookupUnavailableText and the
  // system's reason in parentheses, and the status keeps that text (unavailable_reason) until a
  // check finds the lookup working. Callers that would decrypt a model to start the server ask
  // it first. Any thread.
  BrainResult<void> check_socket_lookup();
  // Kills the server (SIGKILL, reaped), forgets its model and start time and wipes its copy.
  // Never fails; a no-op when nothing runs.
  void stop_runtime_server();
  // Probes the server and reports the slots: `running` is health() (another program answering
  // on the port is not our server); `unavailable_reason` the text of the last check that found
  // the socket lookup unavailable. Never fails.
  [[nodiscard]] RuntimeStatus runtime_status();
  // For the application's end: wakes a start that is waiting for its server (it fails and cleans
  // up), stops the server and wipes its copy, and refuses every later start. Idempotent.
  void shutdown();

  [[nodiscard]] const std::filesystem::path& server_path() const { return server_path_; }
  [[nodiscard]] const std::filesystem::path& cli_path() const { return cli_path_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const RuntimeInferenceConfig& inference_config() const { return inference_config_; }
  // The client every chat uses (kRequestTimeout per exchange).
  [[nodiscard]] const base::HttpClient& client() const { return client_; }
  // "http://127.0.0.1:<port>/v1/chat/completions".
  [[nodiscard]] std::string chat_completions_url() const;

  // The interrupt flag, one for all turns. interrupt() sets it and ends every streamed
  // completion running now at once, also one waiting for data; each streamed completion clears
  // it when it starts, so an interrupt given before has no effect on it. The chat and health
  // calls never touch it.
  void interrupt();
  [[nodiscard]] bool interrupt_requested() const { return interrupt_.load(); }

  // The model the server was last started with; nothing after a stop.
  [[nodiscard]] std::optional<std::string> active_model_id() const;
  // The model id a reply names: the active one, or kDefaultReplyModelId when there is none.
  [[nodiscard]] std::string reply_model_id() const;
  // The server's process id while one is held.
  [[nodiscard]] std::optional<pid_t> server_pid() const;

 private:
  // Steps of a stop, under control_mutex_.
  void stop_locked();
  // Whether the server this engine started is alive (reaped at once if it has ended).
  bool own_server_alive();
  // Whether the far end of the connection `ends` is a socket the server this engine started
  // holds, that server still alive: the test every request of the engine passes before it sends.
  bool own_server_holds(const base::ConnectionEnds& ends);
  // A request to the server at `path` carrying `body` (POST; GET without), sent only on a
  // connection own_server_holds accepts.
  base::HttpRequest own_server_request(std::string_view path, std::optional<std::string> body);
  // Why a start cannot go on with the server it spawned: it has ended, or another program also
  // listens on the port; nothing while it may still come up. Under control_mutex_.
  std::optional<std::string> start_obstacle();
  // Writes and removes options.server_record.
  void record_server(pid_t pid) const;
  void forget_server() const;
  // Waits one probe pause; false when the engine is shutting down.
  bool pause_between_probes();
  [[nodiscard]] bool closing() const;

  std::filesystem::path server_path_;
  std::filesystem::path cli_path_;
  std::uint16_t port_;
  const RuntimeInferenceConfig inference_config_;
  const std::string key_backend_;
  const ServerProbeSchedule probes_;
  const std::filesystem::path server_record_;
  const base::HttpClient client_;
  const base::HttpClient health_client_;
  std::atomic<bool> interrupt_{false};
  // Guards stream_stop_, and orders a stream's clearing of the flag against interrupt().
  std::mutex interrupt_mutex_;
  // Stops the streamed completions started since the last interrupt.
  std::stop_source stream_stop_;

  // Held for a whole start, stop or shutdown; taken before any slot lock.
  std::mutex control_mutex_;
  // Slot locks, one at a time except that a stop holds child_mutex_ while it takes the others.
  mutable std::mutex child_mutex_;  // guards child_ (the handle reaps the process at its end)
  std::optional<base::ChildProcess> child_;
  mutable std::mutex model_mutex_;  // guards active_model_id_
  std::optional<std::string> active_model_id_;
  mutable std::mutex lease_mutex_;  // guards lease_
  std::optional<DecryptedRuntimeLease> lease_;
  mutable std::mutex started_mutex_;  // guards last_started_at_
  std::optional<base::Timestamp> last_started_at_;

  mutable std::mutex lookup_mutex_;  // guards lookup_unavailable_
  std::optional<std::string> lookup_unavailable_;

  mutable std::mutex closing_mutex_;  // guards closing_; probe pauses wait on closing_cv_
  std::condition_variable closing_cv_;
  bool closing_ = false;
};

}  // namespace tavrix::brain
