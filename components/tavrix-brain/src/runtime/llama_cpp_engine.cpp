#include "tavrix/brain/llama_cpp_engine.hpp"

#include <fmt/format.h>

#include <utility>

#include "lib/http_text.hpp"
#include "runtime/port_owners.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::brain {
namespace {

// One limit serves both connecting and the whole exchange, which is why health checks have a
// client of their own instead of sharing the chat's limit.
base::HttpClient make_client(std::chrono::milliseconds limit) {
  base::HttpClientOptions options;
  options.connect_timeout = limit;
  options.total_timeout = limit;
  // Plain http is for loopback only: a redirect can never carry a conversation off the machine.
  options.transport = base::TransportRule::HttpsOnly;
  return base::HttpClient(std::move(options));
}

// Callers refuse whatever lies outside 200 to 299, so a status that is_error_status does not claim
// needs a text too.
std::string status_error_text(long status, std::string_view url) {
  if (detail::is_error_status(status)) return detail::http_status_error_text(status, url);
  return fmt::format("unexpected HTTP status {} for url ({})", status, url);
}

}  // namespace

// Works out the paths and sets up the clients; no server is started here.
LlamaCppEngine::LlamaCppEngine(const std::filesystem::path& binaries_dir, std::uint16_t port,
                               RuntimeInferenceConfig inference_config,
                               LlamaCppEngineOptions options)
    : server_path_(server_program(binaries_dir)),
      cli_path_(binaries_dir / "llama.cpp" / "llama-cli"),
      port_(port),
      inference_config_(std::move(inference_config)),
      key_backend_(std::move(options.key_backend)),
      probes_(options.probes),
      server_record_(std::move(options.server_record)),
      client_(make_client(kRequestTimeout)),
      health_client_(make_client(kHealthTimeout)) {}

LlamaCppEngine::~LlamaCppEngine() {
  // The server goes first, so the copy is never wiped under a process still reading it. A slot
  // that someone still holds is left to its holder.
  std::unique_lock child_lock(child_mutex_, std::try_to_lock);
  if (child_lock.owns_lock() && child_) {
    child_->kill();
    child_.reset();
    forget_server();
  }
  std::unique_lock lease_lock(lease_mutex_, std::try_to_lock);
  if (lease_lock.owns_lock() && lease_) {
    lease_->cleanup();
    lease_.reset();
  }
}

std::filesystem::path LlamaCppEngine::server_program(const std::filesystem::path& binaries_dir) {
  return binaries_dir / "llama.cpp" / "llama-server";
}

std::string LlamaCppEngine::chat_completions_url() const {
  return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port_);
}

BrainResult<ChatReply> LlamaCppEngine::chat(std::string_view system_prompt,
                                            std::span<const ChatMessage> messages,
                                            std::uint32_t max_tokens, float temperature) {
  const auto started = std::chrono::steady_clock::now();
  const std::string url = chat_completions_url();
  const std::string body =
      build_chat_request_body(system_prompt, messages, max_tokens, temperature, ChatStreaming::Off);

  const auto response = client_.send(own_server_request("/v1/chat/completions", body));
  if (!response) return std::unexpected(BrainError::http(response.error().message()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(BrainError::http(status_error_text(response->status, url)));
  }
  std::optional<ChatCompletionFields> fields = read_chat_completion(response->body);
  if (!fields) {
    return std::unexpected(
        BrainError::http("error decoding response body: the reply is not a JSON document"));
  }

  ChatReply reply;
  // Measured from before the body was built until the reply was parsed. When the server reports no
  // speed, the fallback therefore divides by a time that includes reading the prompt.
  reply.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  reply.text = std::move(fields->text);
  reply.completion_tokens = fields->completion_tokens;
  reply.tokens_per_second =
      generation_speed(fields->predicted_per_second, reply.completion_tokens, reply.latency_ms);
  reply.prompt_tokens_per_second = fields->prompt_per_second;
  reply.model_id = reply_model_id();
  reply.backend = kEngineBackendLabel;
  return reply;
}

void LlamaCppEngine::interrupt() {
  const std::lock_guard lock(interrupt_mutex_);
  interrupt_.store(true);
  // Wakes every stream of this generation, also one waiting for data; later streams get a
  // fresh source.
  stream_stop_.request_stop();
  // A stop source that was asked to stop stays so. Without a new one, each later stream would take
  // a token that is already stopped.
  stream_stop_ = std::stop_source();
}

BrainResult<ChatReply> LlamaCppEngine::stream_chat(std::string_view system_prompt,
                                                   std::span<const ChatMessage> messages,
                                                   std::uint32_t max_tokens, float temperature,
                                                   const ChatPieceSink& on_piece) {
  std::stop_token stop;
  {
    // Clearing the flag and taking the token together: an interrupt lands either before this
    // stream (no effect on it) or after (it stops it).
    const std::lock_guard lock(interrupt_mutex_);
    interrupt_.store(false);
    stop = stream_stop_.get_token();
  }
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&started] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  };

  std::optional<std::uint64_t> first_token_ms;
  ChatStreamReader reader([&](std::string_view piece) {
    // Taken before the caller's sink runs, so the time spent there is not counted.
    if (!first_token_ms) first_token_ms = elapsed_ms();
    if (on_piece) on_piece(piece);
  });
  const std::string url = chat_completions_url();
  const base::HttpRequest request = own_server_request(
      "/v1/chat/completions",
      build_chat_request_body(system_prompt, messages, max_tokens, temperature, ChatStreaming::On));

  long status = 0;
  bool interrupted = false;
  bool too_large = false;
  std::uint64_t received = 0;
  // The status is kept for the error text below. Zero means that no response head arrived, which
  // sets a failed connection apart from a refused request.
  const auto on_head = [&status](long answered, const base::HttpHeaders&) {
    status = answered;
    return answered >= 200 && answered <= 299;
  };
  const auto on_chunk = [&](std::string_view chunk) {
    // Both are asked because a newer stream_chat clears the shared flag, while this stream's token
    // stays stopped.
    if (interrupt_.load() || stop.stop_requested()) {
      interrupted = true;
      return false;
    }
    // Counted before feeding, so the chunk that crosses the limit adds nothing to the reader.
    received += chunk.size();
    if (received > kMaxStreamBytes) {
      too_large = true;
      return false;
    }
    reader.feed(chunk);
    return true;
  };
  const auto streamed = client_.stream(request, on_chunk, on_head, stop);
  // The causes are told apart in order: a refused status, then the size limit, then an interrupt,
  // and what is left is a transport error. A stream stopped by on_chunk for an interrupt skips all
  // of this.
  if (!streamed && !interrupted) {
    if (status != 0 && (status < 200 || status > 299)) {
      return std::unexpected(BrainError::http(status_error_text(status, url)));
    }
    if (too_large) {
      return std::unexpected(BrainError::http(
          fmt::format("streamed reply larger than {} bytes for url ({})", kMaxStreamBytes, url)));
    }
    // A stream that fails while the flag is set (or that the flag's interrupt woke) ends like
    // one interrupted between chunks.
    if (!interrupt_.load() && !stop.stop_requested()) {
      return std::unexpected(BrainError::http(streamed.error().message()));
    }
    interrupted = true;
  }

  ChatReply reply;
  reply.latency_ms = elapsed_ms();
  // Trimmed here at the end; the pieces went to the sink as they came, spaces included.
  reply.text = std::string(base::trim(reader.text()));
  reply.model_id = reply_model_id();
  reply.backend = kStreamingBackendLabel;
  // Counts the non-empty pieces of the stream, not a usage figure from the server.
  reply.completion_tokens = reader.pieces();
  reply.tokens_per_second =
      generation_speed(reader.predicted_per_second(), reader.pieces(), reply.latency_ms);
  reply.prompt_tokens_per_second = reader.prompt_per_second();
  reply.first_token_ms = first_token_ms;
  reply.interrupted = interrupted;
  return reply;
}

bool LlamaCppEngine::health() {
  // Without a live server of its own the engine sends no request, so another program listening on
  // the port cannot make it look healthy.
  if (!own_server_alive()) return false;
  const auto response = health_client_.send(own_server_request("/health", std::nullopt));
  return response && response->status >= 200 && response->status <= 299;
}

base::HttpRequest LlamaCppEngine::own_server_request(std::string_view path,
                                                     std::optional<std::string> body) {
  base::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
  if (body) {
    request.method = base::HttpMethod::Post;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
  }
  // The callback holds a plain pointer to the engine, so the request must not outlive it.
  request.accept_connection = [this](const base::ConnectionEnds& ends) {
    return own_server_holds(ends);
  };
  return request;
}

// Finds the server's end of this very connection in the kernel's tables and looks for its inode
// among the child's open descriptors. A listener check alone would not show which process took the
// connection. Whatever cannot be established counts as no.
bool LlamaCppEngine::own_server_holds(const base::ConnectionEnds& ends) {
  pid_t pid = -1;
  {
    // Held just long enough to read the pid. The lookup below may wait up to kAcceptWait, and
    // other users of the child should not wait with it.
    const std::lock_guard child_lock(child_mutex_);
    if (!child_ || !child_->running()) return false;
    pid = child_->pid();
  }
  const std::optional<detail::SocketAddress> server = detail::socket_address(ends.remote_ip);
  const std::optional<detail::SocketAddress> client = detail::socket_address(ends.local_ip);
  // The range is checked before the cast to 16 bits below, where 65616 would turn into 80.
  if (!server || !client || ends.remote_port != port_ || ends.local_port <= 0 ||
      ends.local_port > 0xFFFF) {
    return false;
  }
  // Seen from the server, so the ends are swapped: the client's remote end is the local end of the
  // socket looked for.
  const std::optional<std::uint64_t> far_end = detail::accepted_server_end(
      {.address = *server, .port = port_},
      {.address = *client, .port = static_cast<std::uint16_t>(ends.local_port)}, kAcceptWait);
  if (!far_end || !detail::socket_inodes_of(pid).contains(*far_end)) return false;
  // Still running now, so it ran throughout the check: the pid named it all along.
  const std::lock_guard child_lock(child_mutex_);
  return child_ && child_->pid() == pid && child_->running();
}

std::optional<std::string> LlamaCppEngine::active_model_id() const {
  std::lock_guard lock(model_mutex_);
  return active_model_id_;
}

std::string LlamaCppEngine::reply_model_id() const {
  // Works on a copy taken under the lock, so it can be moved from. An empty id counts as none and
  // gives the default.
  std::optional<std::string> id = active_model_id();
  return id && !id->empty() ? std::move(*id) : std::string(kDefaultReplyModelId);
}

// The pid of the held child, without asking whether it still runs; own_server_holds asks that
// separately.
std::optional<pid_t> LlamaCppEngine::server_pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

}  // namespace tavrix::brain
