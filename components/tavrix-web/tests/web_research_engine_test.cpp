#include "tavrix/web/web_research_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/scoped_env.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kMiB = 1024 * 1024;

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string content_type;
  std::string user_agent;
  std::string body;
  std::string host;
};

// A page of 40-byte paragraphs, numbered, to cut at any size.
std::string paragraph(std::size_t n) {
  std::string text = "<p>Paragraph " + std::to_string(n) + " ";
  text.resize(36, '.');
  return text + "</p>";
}

// The routes these tests use, on a loopback cpp-httplib server. Handlers that stall or stream
// without end stop when the test ends.
class WebServer {
 public:
  [[nodiscard]] std::string url(const std::string& path) const { return http_.url(path); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Bytes a streaming route managed to hand to the connection before it ended.
  std::size_t streamed_bytes() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return stream_ended_; });
    return streamed_;
  }
  void wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }

 private:
  // Waits up to `limit`; true when the test has ended.
  bool stall(std::chrono::milliseconds limit) { return http_.stall(limit); }
  void record(const httplib::Request& req) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                       req.get_header_value("User-Agent"), req.body, req.get_header_value("Host")});
    }
    changed_.notify_all();
  }
  // Writes `piece` until `total` bytes went out (0: without end) or the client left.
  bool pump(httplib::DataSink& sink, const std::string& piece, std::size_t total) {
    std::size_t sent = 0;
    while ((total == 0 || sent < total) && !stall(0ms) && sink.write(piece.data(), piece.size())) {
      sent += piece.size();
      std::lock_guard lock(mutex_);
      streamed_ = sent;
    }
    {
      std::lock_guard lock(mutex_);
      stream_ended_ = true;
    }
    changed_.notify_all();
    return false;
  }

  void add_routes(httplib::Server& server) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      record(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.back().body = req.body;  // not read yet when the request was recorded
      }
      if (req.body == "q=fail") {
        res.status = 503;
        return;
      }
      if (req.body == "q=idn") {
        res.set_content(
            "<div class=result><a class=result__a href=\"//duckduckgo.com/l/?uddg=http%3A%2F%2F"
            "b%C3%BCcher.example%2Fidn-page\">Bücher</a></div>",
            "text/html; charset=utf-8");
        return;
      }
      res.set_content(
          "<div class=result><a class=result__a href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2F"
          "one.example%2F\">One</a><a class=result__snippet>First</a></div>"
          "<div class=result><a class=result__a href=\"https://two.example/\">Two</a></div>",
          "text/html; charset=utf-8");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("<title>error page</title>", "text/html");
    });
    server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Landed</title><main><p>The page that every redirect ends on.</p>",
                      "text/html");
    });
    // A page asked for through this server as a proxy: the request names the whole address.
    server.Get(R"(http://[^/]+/idn-page)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Bücher</title>", "text/html; charset=utf-8");
    });
    server.Get(R"(http://[^/]+/intl)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>International</title>", "text/html; charset=utf-8");
    });
    server.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? "/page" : "/chain/" + std::to_string(left - 1));
    });
    server.Get("/dir/relative", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("../page");
    });
    server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    server.Get("/charset", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("body"), req.get_param_value("type"));
    });
    // 50 MiB announced with a length.
    server.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(50 * kMiB, "text/html",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 return pump(sink, page_piece(), 50 * kMiB);
                               });
    });
    // Chunked, without end.
    server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/html", [this](std::size_t, httplib::DataSink& sink) {
        return pump(sink, page_piece(), 0);
      });
    });
    // A byte every 20 ms: never idle, never done.
    server.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/html", [this](std::size_t, httplib::DataSink& sink) {
        while (!stall(20ms) && sink.write(" ", 1)) {
        }
        return false;
      });
    });
    // Answers nothing until the test ends.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      stall(10s);
      res.set_content("late", "text/html");
    });
  }

  // 64 KiB of numbered paragraphs; the numbers restart in every piece.
  static const std::string& page_piece() {
    static const std::string piece = [] {
      std::string text;
      for (std::size_t n = 0; text.size() < 64 * 1024; ++n) text += paragraph(n);
      text.resize(64 * 1024, ' ');
      return text;
    }();
    return piece;
  }

  std::mutex mutex_;  // guards seen_, streamed_ and stream_ended_
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::size_t streamed_ = 0;
  bool stream_ended_ = false;
  // Last: it serves once the fields above exist, and has stopped before they go.
  testing::LoopbackHttpServer http_{[this](httplib::Server& server) { add_routes(server); }};
};

class WebResearchEngineTest : public ::testing::Test {
 protected:
  WebResearchEngine engine(std::chrono::milliseconds timeout = 10s) const {
    return WebResearchEngine({.search_endpoint = server_.url(""), .total_timeout = timeout});
  }
  WebResult<WebPageExtract> fetch(const std::string& path) const {
    return engine().fetch_page(server_.url(path), NetworkAccess::Allowed);
  }

  mutable WebServer server_;
};

TEST_F(WebResearchEngineTest, DefaultsAreTheSearchEngineAndTwentySeconds) {
  const WebResearchEngine engine;
  EXPECT_EQ(engine.options().search_endpoint, "https://html.duckduckgo.com");
  EXPECT_EQ(engine.options().total_timeout, 20s);
  EXPECT_EQ(kWebUserAgent.size(), 133U);
}

TEST_F(WebResearchEngineTest, SearchPostsTheFormEncodedQuery) {
  const auto results = engine().search_duckduckgo("café & co", 5, NetworkAccess::Allowed);
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(*results, (std::vector<SearchResultItem>{{"One", "https://one.example/", "First"},
                                                     {"Two", "https://two.example/", ""}}));
  ASSERT_EQ(server_.seen().size(), 1U);
  const Seen request = server_.seen()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/html/");
  EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "q=caf%C3%A9+%26+co");
  EXPECT_EQ(request.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
            "Gecko) Chrome/128.0.0.0 Safari/537.36 VedirAvadev/0.1");

  // The limit reaches the parser; an empty query is "q="; the endpoint's own path is replaced.
  const WebResearchEngine with_path({.search_endpoint = server_.url("/some/path?x=1")});
  const auto one = with_path.search_duckduckgo("", 1, NetworkAccess::Allowed);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 1U);
  EXPECT_EQ(server_.seen().back().path, "/html/");
  EXPECT_EQ(server_.seen().back().body, "q=");
}

TEST_F(WebResearchEngineTest, OfflineSendsNothing) {
  const auto search = engine().search_duckduckgo("q", 5, NetworkAccess::Denied);
  const auto page = engine().fetch_page(server_.url("/page"), NetworkAccess::Denied);
  for (const WebError& error : {search.error(), page.error()}) {
    EXPECT_EQ(error.kind(), WebErrorKind::OfflineBlocked);
    EXPECT_EQ(error.message(), "Network blocked: DOVRA TAVRIX is currently in OFFLINE mode");
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(WebResearchEngineTest, AddressesThatDoNotParseOrAreNotWebAddresses) {
  struct Case {
    std::string address;
    WebErrorKind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"", WebErrorKind::InvalidUrl, "Invalid URL: "},
      {"not a url", WebErrorKind::InvalidUrl, "Invalid URL: "},
      {"/relative/path", WebErrorKind::InvalidUrl, "Invalid URL: "},
      {"http://bad host.example/", WebErrorKind::InvalidUrl, "Invalid URL: "},
      {"http://127.0.0.1:99999/", WebErrorKind::InvalidUrl, "Invalid URL: "},
      {"file:///etc/passwd", WebErrorKind::Http, "HTTP error: "},
      {"ftp://127.0.0.1/file", WebErrorKind::Http, "HTTP error: "},
      {"javascript:alert(1)", WebErrorKind::Http, "HTTP error: "},
      {"data:text/html,<title>x</title>", WebErrorKind::Http, "HTTP error: "},
  };
  for (const Case& c : cases) {
    const auto page = engine().fetch_page(c.address, NetworkAccess::Allowed);
    ASSERT_FALSE(page) << c.address;
    EXPECT_EQ(page.error().kind(), c.kind) << c.address;
    EXPECT_THAT(page.error().message(), StartsWith(c.message_start)) << c.address;

    const WebResearchEngine search({.search_endpoint = c.address});
    const auto results = search.search_duckduckgo("q", 5, NetworkAccess::Allowed);
    ASSERT_FALSE(results) << c.address;
    EXPECT_EQ(results.error().kind(), c.kind) << c.address;
  }
  // The browser's repairs apply: spaces around, tabs inside and backslashes.
  const auto repaired = engine().fetch_page(
      "  " + server_.url("/pa\tge").replace(5, 2, "\\\\") + " \n", NetworkAccess::Allowed);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(repaired->title, "Landed");
  EXPECT_TRUE(server_.seen().size() == 1U && server_.seen()[0].path == "/page");
}

// A result on an internationalised host is requested under the host's ASCII form and keeps the
// form it was found in. This server is the proxy the environment names, so it sees the address
// libcurl asked for.
TEST_F(WebResearchEngineTest, InternationalHostsAreFetchedByTheirAsciiName) {
  const tavrix::testing::ScopedEnv proxy("http_proxy", server_.url(""));
  const auto results = engine().search_duckduckgo("idn", 5, NetworkAccess::Allowed);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 1U);
  EXPECT_EQ(results->front().url, "http://bücher.example/idn-page");

  const auto page = engine().fetch_page(results->front().url, NetworkAccess::Allowed);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->url, "http://bücher.example/idn-page");
  EXPECT_EQ(page->title, "Bücher");
  const Seen request = server_.seen().back();
  EXPECT_EQ(request.path, "http://xn--bcher-kva.example/idn-page");
  EXPECT_EQ(request.host, "xn--bcher-kva.example");
}

// Every host a browser fetches is fetched, under the name a browser would send (UTS #46,
// nontransitional, as the URL Standard runs it); what that processing refuses fails the request
// before anything is sent. This server is the proxy the environment names, so it sees the name
// libcurl asked for.
TEST_F(WebResearchEngineTest, InternationalHostsAreRequestedAsBrowsersRequestThem) {
  const tavrix::testing::ScopedEnv proxy("http_proxy", server_.url(""));
  struct Case {
    std::string address;
    std::string host;  // empty: refused
  };
  const Case cases[] = {
      // Symbols and emoji, which IDNA 2008 alone refuses.
      {"http://☃.net/intl", "xn--n3h.net"},
      {"http://i❤.ws/intl", "xn--i-7iq.ws"},
      {"http://💩.la/intl", "xn--ls8h.la"},
      {"http://bücher.example/intl", "xn--bcher-kva.example"},
      {"http://BÜCHER.Example/intl", "xn--bcher-kva.example"},
      {"http://%E2%98%83.net/intl", "xn--n3h.net"},
      {"http://faß.de/intl", "xn--fa-hia.de"},
      {"http://a\u200Db.example/intl", ""},  // a joiner out of context
      {"http://a\u05D0.example/intl", ""},   // right-to-left text after a left-to-right letter
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.seen().size();
    const auto page = engine().fetch_page(c.address, NetworkAccess::Allowed);
    if (c.host.empty()) {
      ASSERT_FALSE(page) << c.address;
      EXPECT_EQ(page.error().kind(), WebErrorKind::InvalidUrl) << c.address;
      EXPECT_THAT(page.error().message(), StartsWith("Invalid URL: bad international host name: "))
          << c.address;
      EXPECT_EQ(server_.seen().size(), before) << c.address;
      continue;
    }
    ASSERT_TRUE(page) << c.address << ": " << page.error().message();
    EXPECT_EQ(page->url, c.address);
    EXPECT_EQ(page->title, "International") << c.address;
    ASSERT_EQ(server_.seen().size(), before + 1) << c.address;
    const Seen request = server_.seen().back();
    EXPECT_EQ(request.path, "http://" + c.host + "/intl") << c.address;
    EXPECT_EQ(request.host, c.host) << c.address;
  }
}

TEST_F(WebResearchEngineTest, ErrorStatusesFail) {
  for (const int status : {400, 404, 503, 599}) {
    const auto page = fetch("/status/" + std::to_string(status));
    ASSERT_FALSE(page) << status;
    EXPECT_EQ(page.error().kind(), WebErrorKind::Http);
    EXPECT_THAT(page.error().message(),
                StartsWith("HTTP error: status " + std::to_string(status) + " for "));
  }
  const auto search = engine().search_duckduckgo("fail", 5, NetworkAccess::Allowed);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().message(), "HTTP error: status 503 for " + server_.url("/html/"));
  // Other statuses are pages.
  const auto created = fetch("/status/201");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->title, "error page");
}

TEST_F(WebResearchEngineTest, RedirectsStayOnTheWebAndAreCapped) {
  for (const std::string target : {"file:///etc/passwd", "javascript:alert(1)",
                                   "ftp://127.0.0.1/file", "data:text/html,<title>x</title>"}) {
    const std::size_t before = server_.seen().size();
    const auto page = fetch("/redirect?to=" + httplib::detail::encode_query_param(target));
    ASSERT_FALSE(page) << target;
    EXPECT_EQ(page.error().kind(), WebErrorKind::Http) << target;
    EXPECT_EQ(server_.seen().size(), before + 1) << target;  // the redirect, nothing after it
  }

  const auto ten = fetch("/chain/9");  // ten redirects
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->title, "Landed");
  EXPECT_EQ(ten->url, server_.url("/chain/9"));
  const auto eleven = fetch("/chain/10");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind(), WebErrorKind::Http);
  EXPECT_THAT(eleven.error().message(), HasSubstr("10"));

  const auto relative = fetch("/dir/relative");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->title, "Landed");
}

TEST_F(WebResearchEngineTest, BodiesAreReadUpToFourMebibytes) {
  for (const std::string path : {"/big", "/endless"}) {
    const auto page = fetch(path);
    ASSERT_TRUE(page) << path << ": " << page.error().message();
    // The first paragraphs of the first 4 MiB.
    ASSERT_FALSE(page->text.empty()) << path;
    EXPECT_EQ(page->text.substr(0, page->text.find('\n')), "Paragraph 0 .....................")
        << path;
    // The transfer stopped near the cap: the socket buffers hold a few MiB at most.
    EXPECT_LT(server_.streamed_bytes(), 16 * kMiB) << path;
  }
}

TEST_F(WebResearchEngineTest, TimeOutAndStopEndARequest) {
  const auto slow = engine(300ms).fetch_page(server_.url("/drip"), NetworkAccess::Allowed);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), WebErrorKind::Http);
  EXPECT_THAT(slow.error().message(), HasSubstr("timed out"));

  std::stop_source stop;
  std::thread stopper([&] {
    server_.wait_for_requests(2);
    stop.request_stop();
  });
  const auto stopped =
      engine(60s).fetch_page(server_.url("/stall"), NetworkAccess::Allowed, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), WebErrorKind::Http);
  EXPECT_THAT(stopped.error().message(), HasSubstr("cancelled"));
}

TEST_F(WebResearchEngineTest, BodiesAreDecodedByTheDeclaredCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    const char* title;
  };
  const Case cases[] = {
      // A UTF-8 label over Latin-1 bytes: replacement characters.
      {"text/html; charset=utf-8", "<title>Caf\xE9 cr\xE8me</title>",
       "Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"},
      // ISO-8859-1 is read as windows-1252: 0x93 and 0x94 are curly quotes.
      {"text/html; charset=ISO-8859-1", "<title>\x93quoted\x94 caf\xE9</title>",
       "\xE2\x80\x9Cquoted\xE2\x80\x9D café"},
      {"text/html;charset=\"windows-1251\"", "<title>\xCF\xF0\xE8\xE2\xE5\xF2</title>", "Привет"},
      // The header wins over a <meta charset> in the page.
      {"text/html; charset=windows-1251",
       "<meta charset=\"utf-8\"><title>\xCF\xF0\xE8\xE2\xE5\xF2</title>", "Привет"},
      {"text/html; charset=utf-8",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
       "<title>Привет</title>",
       "Привет"},
      // No label: UTF-8.
      {"text/html", "<title>café</title>", "café"},
      {"text/html", "<title>caf\xE9</title>", "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const auto page = fetch("/charset?type=" + httplib::detail::encode_query_param(c.content_type) +
                            "&body=" + httplib::detail::encode_query_param(c.body));
    ASSERT_TRUE(page) << c.content_type << ": " << page.error().message();
    EXPECT_EQ(page->title, c.title) << c.content_type;
  }
}

}  // namespace
}  // namespace tavrix::web
