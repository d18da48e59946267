// A stand-in for the local inference server "llama-server", for tests only: never shipped,
// never started by the application on its own. It takes the server's command line
//
//   --model PATH --host HOST --port N --ctx-size N --threads N --n-gpu-layers 0|auto
//
// (any order; all six required; --model must name a readable file, else it exits 1), listens on
// HOST:PORT and serves
//
//   GET  /health                200 {"status":"ok"} once healthy; 503 while "loading"
//   POST /v1/chat/completions   a JSON body (else 400); "stream": true gives "data: <json>" lines
//                               ending with "data: [DONE]", otherwise one JSON reply
//
// and prints nothing (only a bad command line is reported, on standard error, with exit 2; a
// port it cannot bind ends it with exit 1).
//
// Knobs: each is an option "--standin-<name> VALUE" or the environment variable
// "TAVRIX_STANDIN_<NAME>" (upper case, '-' as '_'); the option wins. Tests that start it through
// the engine use the environment, which the engine passes on.
//
//   healthy-after-ms N   /health answers 503 {"error":...,"Loading model"} until N ms after start
//   health-stall-ms N    /health waits N ms before it answers
//   last-health K        the server stops listening as it gives its K-th healthy answer (the
//                        answer still goes out), so every later connection is refused
//   reply TEXT           the assistant's text (default "Hello from the stand-in server.");
//                        streamed as pieces cut before each blank: "a b c" -> "a", " b", " c"
//   reply-body FILE      the bytes of FILE are the whole plain (non-streamed) reply body
//   stream-body FILE     the bytes of FILE are the whole streamed body
//   split-at LIST        comma-separated byte offsets where the streamed body is cut into
//                        separate writes (default: one write per "data:" line)
//   piece-gap-ms N       pause between two writes of a streamed body (default 5)
//   stall-ms N           a completion waits N ms before it answers; with stall-after, the
//                        streamed body stalls there instead
//   stall-after K        a streamed body stalls (stall-ms) after its K-th write
//   cut-after K          a streamed body is cut after its K-th write: the connection closes with
//                        no end of the chunked body
//   status CODE          completions answer CODE with {"error":{"code":CODE,...}}
//   crash-after-ms N     the process kills itself with SIGKILL N ms after start
//   record FILE          each completion request body is appended to FILE, one per line
//   launch-record FILE   at start, one JSON line is appended to FILE: pid, argv,
//                        ld_library_path and ggml_backend_path (each or null), the working
//                        folder (cwd) and where stdin, stdout and stderr lead
//
// A plain reply: {"choices":[{"finish_reason":"stop","index":0,"message":{"content":TEXT,
// "role":"assistant"}}],"timings":{"predicted_per_second":42.5,"prompt_per_second":256.0},
// "usage":{"completion_tokens":PIECES,"prompt_tokens":MESSAGES,"total_tokens":...}}.
// A streamed reply: one line "data: {"choices":[{"delta":{"content":PIECE},"index":0}]}" per
// piece, then "data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"timings":{...}}"
// and "data: [DONE]", each line followed by a blank line.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kPredictedPerSecond = 42.5;
constexpr double kPromptPerSecond = 256.0;

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "llama-server stand-in: %s\n", text.c_str());
  std::exit(2);
}

std::uint64_t to_number(const std::string& name, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    usage_error(name + " takes a decimal number, not '" + text + "'");
  }
  return std::stoull(text);
}

struct Settings {
  std::map<std::string, std::string> server;  // the llama-server options, without "--"
  std::map<std::string, std::string> knobs;   // stand-in knobs by name

  [[nodiscard]] std::optional<std::string> knob(const std::string& name) const {
    if (const auto found = knobs.find(name); found != knobs.end()) return found->second;
    std::string variable = "TAVRIX_STANDIN_" + name;
    for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    if (const char* value = std::getenv(variable.c_str())) return std::string(value);
    return std::nullopt;
  }
  [[nodiscard]] std::uint64_t number(const std::string& name, std::uint64_t fallback) const {
    const auto value = knob(name);
    return value ? to_number(name, *value) : fallback;
  }
};

Settings parse_command_line(int argc, char** argv) {
  static const std::vector<std::string> kServerOptions = {"model",    "host",    "port",
                                                          "ctx-size", "threads", "n-gpu-layers"};
  static const std::vector<std::string> kKnobs = {
      "healthy-after-ms", "health-stall-ms", "reply",    "reply-body",    "stream-body",
      "split-at",         "piece-gap-ms",    "stall-ms", "stall-after",   "cut-after",
      "status",           "crash-after-ms",  "record",   "launch-record", "last-health"};
  Settings settings;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--") || i + 1 >= argc) usage_error("unexpected argument " + arg);
    const std::string name = arg.substr(2);
    if (std::ranges::find(kServerOptions, name) != kServerOptions.end()) {
      settings.server[name] = argv[i + 1];
    } else if (name.starts_with("standin-") &&
               std::ranges::find(kKnobs, name.substr(8)) != kKnobs.end()) {
      settings.knobs[name.substr(8)] = argv[i + 1];
    } else {
      usage_error("unknown option " + arg);
    }
  }
  for (const auto& name : kServerOptions) {
    if (!settings.server.contains(name)) usage_error("--" + name + " is required");
  }
  for (const auto& name : {"port", "ctx-size", "threads"}) {
    (void)to_number(name, settings.server[name]);
  }
  const std::string& layers = settings.server["n-gpu-layers"];
  if (layers != "auto") (void)to_number("n-gpu-layers", layers);
  return settings;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends one line to `path` in a single write, so concurrent writers never interleave.
void append_line(const std::string& path, const std::string& text) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string descriptor_target(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string("(closed)") : std::string(target, static_cast<std::size_t>(n));
}

void record_launch(const std::string& path, int argc, char** argv) {
  Json line = Json::object();
  line["pid"] = ::getpid();
  line["argv"] = std::vector<std::string>(argv, argv + argc);
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? Json(value) : Json(nullptr);
  };
  line["ld_library_path"] = variable("LD_LIBRARY_PATH");
  line["ggml_backend_path"] = variable("GGML_BACKEND_PATH");
  std::error_code ec;
  line["cwd"] = std::filesystem::current_path(ec).string();
  line["stdin"] = descriptor_target(0);
  line["stdout"] = descriptor_target(1);
  line["stderr"] = descriptor_target(2);
  append_line(path, line.dump());
}

void sleep_ms(std::uint64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The reply text cut before each blank.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start + 1);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

Json timings() {
  return Json{{"predicted_per_second", kPredictedPerSecond},
              {"prompt_per_second", kPromptPerSecond}};
}

Json error_body(int code, const std::string& message, const std::string& type) {
  return Json{{"error", Json{{"code", code}, {"message", message}, {"type", type}}}};
}

// The streamed body as the writes that carry it.
std::vector<std::string> stream_writes(const Settings& settings, const std::string& reply) {
  std::vector<std::string> lines;
  std::string body;
  if (const auto file = settings.knob("stream-body")) {
    body = read_whole(*file).value_or("");
    lines.push_back(body);
  } else {
    for (const std::string& piece : pieces_of(reply)) {
      const Json chunk{
          {"choices", Json::array({Json{{"delta", Json{{"content", piece}}}, {"index", 0}}})}};
      lines.push_back("data: " + chunk.dump() + "\n\n");
    }
    const Json last{
        {"choices",
         Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}, {"index", 0}}})},
        {"timings", timings()}};
    lines.push_back("data: " + last.dump() + "\n\n");
    lines.emplace_back("data: [DONE]\n\n");
    for (const auto& line : lines) body += line;
  }
  const auto split = settings.knob("split-at");
  if (!split) return lines;
  std::vector<std::size_t> cuts;
  std::stringstream list(*split);
  for (std::string item; std::getline(list, item, ',');) {
    cuts.push_back(static_cast<std::size_t>(to_number("split-at", item)));
  }
  std::ranges::sort(cuts);
  std::vector<std::string> writes;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    if (cut <= from || cut >= body.size()) continue;
    writes.push_back(body.substr(from, cut - from));
    from = cut;
  }
  writes.push_back(body.substr(from));
  return writes;
}

void answer_completion(const Settings& settings, const httplib::Request& request,
                       httplib::Response& response) {
  if (const auto record = settings.knob("record")) append_line(*record, request.body);
  const auto stall_after = settings.knob("stall-after");
  const std::uint64_t stall_ms = settings.number("stall-ms", 0);
  if (!stall_after && stall_ms > 0) sleep_ms(stall_ms);

  if (const auto status = settings.knob("status")) {
    const int code = static_cast<int>(to_number("status", *status));
    response.status = code;
    response.set_content(error_body(code, "stand-in error", "server_error").dump(),
                         "application/json");
    return;
  }
  const Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    response.status = 400;
    response.set_content(error_body(400, "invalid JSON body", "invalid_request_error").dump(),
                         "application/json");
    return;
  }
  const std::string reply = settings.knob("reply").value_or("Hello from the stand-in server.");

  if (!body.value("stream", false)) {
    if (const auto file = settings.knob("reply-body")) {
      response.set_content(read_whole(*file).value_or(""), "application/json");
      return;
    }
    const std::size_t pieces = pieces_of(reply).size();
    const std::size_t messages =
        body.contains("messages") && body["messages"].is_array() ? body["messages"].size() : 0;
    const Json message{{"content", reply}, {"role", "assistant"}};
    const Json answer{
        {"choices",
         Json::array({Json{{"finish_reason", "stop"}, {"index", 0}, {"message", message}}})},
        {"timings", timings()},
        {"usage", Json{{"completion_tokens", pieces},
                       {"prompt_tokens", messages},
                       {"total_tokens", pieces + messages}}}};
    response.set_content(answer.dump(), "application/json");
    return;
  }

  const std::vector<std::string> writes = stream_writes(settings, reply);
  const std::uint64_t gap = settings.number("piece-gap-ms", 5);
  const std::optional<std::uint64_t> stall_at =
      stall_after ? std::optional(to_number("stall-after", *stall_after)) : std::nullopt;
  const auto cut = settings.knob("cut-after");
  const std::optional<std::uint64_t> cut_at =
      cut ? std::optional(to_number("cut-after", *cut)) : std::nullopt;
  response.set_chunked_content_provider(
      "text/event-stream",
      [writes, gap, stall_at, stall_ms, cut_at](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < writes.size(); ++i) {
          if (i > 0) sleep_ms(gap);
          if (!sink.write(writes[i].data(), writes[i].size())) return false;
          if (cut_at && i + 1 == *cut_at) return false;  // no closing chunk: a broken stream
          if (stall_at && i + 1 == *stall_at) sleep_ms(stall_ms);
        }
        sink.done();
        return true;
      });
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse_command_line(argc, argv);
  const auto started = Clock::now();
  if (const auto path = settings.knob("launch-record")) record_launch(*path, argc, argv);

  // A model file that cannot be opened cannot be loaded.
  const int model = ::open(settings.server.at("model").c_str(), O_RDONLY | O_CLOEXEC);
  if (model < 0) return 1;
  ::close(model);

  if (const auto crash = settings.knob("crash-after-ms")) {
    const std::uint64_t ms = to_number("crash-after-ms", *crash);
    std::thread([ms] {
      sleep_ms(ms);
      ::kill(::getpid(), SIGKILL);
    }).detach();
  }

  const std::uint64_t healthy_after = settings.number("healthy-after-ms", 0);
  const std::uint64_t health_stall = settings.number("health-stall-ms", 0);
  const std::uint64_t last_health = settings.number("last-health", 0);
  std::atomic<std::uint64_t> health_answers = 0;

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_tcp_nodelay(true);
  server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    if (health_stall > 0) sleep_ms(health_stall);
    if (Clock::now() - started < std::chrono::milliseconds(healthy_after)) {
      response.status = 503;
      response.set_content(error_body(503, "Loading model", "unavailable_error").dump(),
                           "application/json");
      return;
    }
    response.set_content(R"({"status":"ok"})", "application/json");
    // Closes the listening socket before this answer is written, so the client's next
    // connection, made after the answer, finds nobody listening.
    if (last_health > 0 && ++health_answers == last_health) server.stop();
  });
  server.Post("/v1/chat/completions",
              [&](const httplib::Request& request, httplib::Response& response) {
                answer_completion(settings, request, response);
              });

  const int port = static_cast<int>(to_number("port", settings.server.at("port")));
  if (!server.listen(settings.server.at("host"), port)) return 1;
  return 0;
}
