#include "tavrix/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "http_transfer.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/scope_guard.hpp"

namespace tavrix::base {
namespace {

using detail::Abort;
using detail::Clock;
using detail::find_header;
using detail::Mode;
using detail::parse_length;
using detail::Transfer;

// Hosts never reached through a proxy: the caller's no_proxy list plus the loopback names, so a
// proxy set in the environment cannot divert requests meant for servers on this machine.
const std::string& no_proxy_hosts() {
  static const std::string hosts = [] {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        list = value;
        break;
      }
    }
    if (!list.empty()) list += ',';
    list += "localhost,127.0.0.1,::1";
    return list;
  }();
  return hosts;
}

// Longest single wait inside the transfer loop; stop requests wake it at once anyway.
constexpr int kMaxPollMs = 1000;

Result<void> init_curl_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return std::unexpected(Error(
        ErrorKind::Http, std::string("cannot initialise libcurl: ") + curl_easy_strerror(code)));
  }
  return {};
}

// What the transport rule needs to judge each connection of a transfer.
struct ConnectionCheck {
  Transfer* transfer = nullptr;
  CURL* easy = nullptr;
  bool https_only = false;                   // TransportRule::HttpsOnly
  const ConnectionFilter* accept = nullptr;  // the request's own filter, when it has one
  std::string refused_address;               // the address a connection was refused for
};

bool is_loopback_ip(std::string_view ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// Called once a connection is established (each one, also after a redirect), before the request
// is sent on it.
int on_connected(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto& check = *static_cast<ConnectionCheck*>(user);
  auto& t = *check.transfer;
  if (check.https_only) {
    char* url = nullptr;
    curl_easy_getinfo(check.easy, CURLINFO_EFFECTIVE_URL, &url);
    const bool https =
        url != nullptr && detail::iequals(std::string_view(url).substr(0, 8), "https://");
    const std::string_view ip = primary_ip != nullptr ? primary_ip : "";
    if (!https && !is_loopback_ip(ip)) {
      check.refused_address = ip;
      t.abort = Abort::PlainHttp;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (check.accept != nullptr && *check.accept) {
    ConnectionEnds ends{.local_ip = local_ip != nullptr ? local_ip : "",
                        .local_port = local_port,
                        .remote_ip = primary_ip != nullptr ? primary_ip : "",
                        .remote_port = primary_port};
    bool accepted = false;
    try {
      accepted = (*check.accept)(ends);
    } catch (...) {
      // An exception cannot cross libcurl; a filter that fails refuses.
      accepted = false;
    }
    if (!accepted) {
      check.refused_address = ends.remote_ip + ":" + std::to_string(ends.remote_port);
      t.abort = Abort::Refused;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Upload progress counts as activity, so a long request body does not trip the read time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (uploaded != t.uploaded) {
    t.uploaded = uploaded;
    t.last_activity = Clock::now();
  }
  return 0;
}

Error invalid(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

bool has_control(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<void> check_request(const HttpRequest& request) {
  if (request.url.empty() || request.url.find('\0') != std::string::npos) {
    return std::unexpected(invalid("invalid URL"));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || has_control(name) ||
        has_control(value)) {
      return std::unexpected(invalid("invalid request header"));
    }
  }
  if (request.body && request.method != HttpMethod::Post) {
    return std::unexpected(invalid("a request body needs POST"));
  }
  if (request.range_last && (!request.range_first || *request.range_last < *request.range_first)) {
    return std::unexpected(invalid("invalid byte range"));
  }
  return {};
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Result<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request,
                             Mode mode, const HttpChunkSink* on_chunk, const HttpHeadSink* on_head,
                             const std::stop_token& stop) {
  TAVRIX_TRY(check_request(request));
  TAVRIX_TRY(init_curl_once());
  if (stop.stop_requested())
    return std::unexpected(Error(ErrorKind::Cancelled, "transfer cancelled"));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(Error(ErrorKind::Http, "cannot create a transfer"));

  Transfer t;
  t.mode = mode;
  t.head_request = request.method == HttpMethod::Head;
  t.max_body = options.max_body_bytes;
  t.on_chunk = on_chunk;
  t.on_head = on_head;

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  const auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    headers_ok = headers_ok && add_header(line);
  }
  if (request.method == HttpMethod::Post && !find_header(request.headers, "expect")) {
    headers_ok = headers_ok && add_header("Expect:");  // no 100-continue round trip
  }
  if (!headers_ok)
    return std::unexpected(Error(ErrorKind::Http, "cannot build the request headers"));

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_hosts().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options.max_redirects)));
  if (!options.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_timeout));
  }
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(options.total_timeout));
  if (options.receive_buffer_bytes != 0) {
    curl_easy_setopt(
        h, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::min<std::size_t>(options.receive_buffer_bytes, CURL_MAX_READ_SIZE)));
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no response
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  ConnectionCheck check{.transfer = &t,
                        .easy = h,
                        .https_only = options.transport == TransportRule::HttpsOnly,
                        .accept = &request.accept_connection,
                        .refused_address = {}};
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      // No body follows, so the length is only information for the caller: libcurl would
      // otherwise fail the whole request on a value it cannot read.
      curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
      break;
    case HttpMethod::Post: {
      static const std::string kNoBody;
      const std::string& body = request.body ? *request.body : kNoBody;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      break;
    }
  }
  std::string range;
  if (request.range_first) {
    range = std::to_string(*request.range_first) + "-";
    if (request.range_last) range += std::to_string(*request.range_last);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return std::unexpected(Error(ErrorKind::Http, "cannot start the transfer"));
  }
  ScopeGuard detach([&] { curl_multi_remove_handle(multi.get(), h); });
  {
    // Wakes the loop's poll as soon as a stop is requested, from whichever thread asks.
    CURLM* m = multi.get();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    const auto read_timeout = options.read_timeout;
    for (;;) {
      if (stop.stop_requested()) {
        t.abort = Abort::Stopped;
        break;
      }
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        return std::unexpected(Error(ErrorKind::Http, curl_multi_strerror(mc)));
      }
      if (running == 0 || t.abort != Abort::None) break;
      int wait_ms = kMaxPollMs;
      if (read_timeout.count() > 0 && t.connected) {
        const auto left = t.last_activity + read_timeout - Clock::now();
        if (left <= Clock::duration::zero()) {
          t.abort = Abort::ReadTimeout;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return std::unexpected(Error(ErrorKind::Http, curl_multi_strerror(mc)));
      }
    }
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  // A final response without a body (HEAD, or an empty one) has its head handed over here.
  if (t.abort == Abort::None && code == CURLE_OK) t.deliver_head();
  if (t.exception) std::rethrow_exception(t.exception);

  switch (t.abort) {
    case Abort::None:
    case Abort::Exception:
      break;
    case Abort::Receiver:
      return std::unexpected(Error(ErrorKind::Cancelled, "transfer stopped by the receiver"));
    case Abort::Stopped:
      return std::unexpected(Error(ErrorKind::Cancelled, "transfer cancelled"));
    case Abort::TooLarge:
      return std::unexpected(Error(ErrorKind::TooLarge, "response body larger than " +
                                                            std::to_string(t.max_body) + " bytes"));
    case Abort::HeadersTooLarge:
      return std::unexpected(Error(ErrorKind::TooLarge, "response headers too large"));
    case Abort::PlainHttp:
      return std::unexpected(Error(ErrorKind::Http, "refused a plain http connection to " +
                                                        check.refused_address +
                                                        " (only https leaves this machine)"));
    case Abort::Refused:
      return std::unexpected(Error(ErrorKind::Http, "refused the connection to " +
                                                        check.refused_address +
                                                        " (not the server the request is for)"));
    case Abort::ReadTimeout:
      return std::unexpected(
          Error(ErrorKind::Timeout,
                "no data received for " + std::to_string(options.read_timeout.count()) + " ms"));
  }
  if (code != CURLE_OK) {
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Http;
    return std::unexpected(Error(kind, text));
  }

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status == 0) response.status = t.status;
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  }
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto value = header("content-length");
  return value ? parse_length(*value) : std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  (void)init_curl_once();  // a failure is reported by every request
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      const std::stop_token& stop) const {
  return perform(options_, request, Mode::Buffer, nullptr, nullptr, stop);
}

Result<HttpResponse> HttpClient::get(std::string_view url, HttpHeaders headers) const {
  return send(HttpRequest{
      .method = HttpMethod::Get, .url = std::string(url), .headers = std::move(headers)});
}

Result<HttpResponse> HttpClient::head(std::string_view url, HttpHeaders headers) const {
  return send(HttpRequest{
      .method = HttpMethod::Head, .url = std::string(url), .headers = std::move(headers)});
}

Result<HttpResponse> HttpClient::post_json(std::string_view url, std::string_view json_body,
                                           HttpHeaders headers) const {
  if (!find_header(headers, "content-type"))
    headers.emplace_back("Content-Type", "application/json");
  return send(HttpRequest{.method = HttpMethod::Post,
                          .url = std::string(url),
                          .headers = std::move(headers),
                          .body = std::string(json_body)});
}

Result<HttpResponse> HttpClient::post_form(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& fields,
    HttpHeaders headers) const {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_urlencode(key);
    body += '=';
    body += form_urlencode(value);
  }
  if (!find_header(headers, "content-type")) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return send(HttpRequest{.method = HttpMethod::Post,
                          .url = std::string(url),
                          .headers = std::move(headers),
                          .body = std::move(body)});
}

Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpChunkSink& on_chunk,
                                        const HttpHeadSink& on_head,
                                        const std::stop_token& stop) const {
  if (!on_chunk) return std::unexpected(invalid("a chunk receiver is required"));
  return perform(options_, request, Mode::Stream, &on_chunk, &on_head, stop);
}

}  // namespace tavrix::base
