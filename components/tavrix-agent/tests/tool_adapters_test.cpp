// The ports over the real engines: device actions in a temporary output folder, web research
// against a loopback server, and a companion-link node that was never started.

#include "tavrix/agent/tool_adapters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tavrix/connect/identity.hpp"
#include "tavrix/testing/loopback_http_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::agent {
namespace {

using ::testing::StartsWith;

// Shows that the port passes its arguments on to DeviceHands and turns that engine's errors into
// plain strings with their display text.
TEST(DeviceActionsAdapterTest, CallsTheDeviceActionsAndShowsTheirErrors) {
  tavrix::testing::TempDir dir;
  auto actions =
      device_actions_over(std::make_shared<hands::DeviceHands>(dir / "out", std::nullopt));

  auto written = actions->create_document("brief.md", "Brief", "# Brief\nbody");
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->success);
  // The artifact is the full path of the file, which lies in the output folder given to
  // DeviceHands.
  EXPECT_EQ(written->artifacts, std::vector<std::string>{(dir / "out" / "brief.md").string()});
  std::ifstream in(dir / "out" / "brief.md");
  // Reads the file to its end. The content must be exactly what was passed, with nothing added for
  // the title "Brief".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Brief\nbody");

  // An empty name is refused as an argument error, so this test launches no application.
  auto unnamed = actions->open_app("");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "Invalid path or argument: Application name cannot be empty");
  // The explicit length of 3 keeps the NUL byte inside the view; built from the literal alone, the
  // view would end after "a".
  auto nul = actions->open_browser_url(std::string_view("a\0b", 3), std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error(), StartsWith("Invalid path or argument: "));
}

// A desktop with no applications and no handlers: nothing is ever launched.
class EmptyDesktop final : public hands::DesktopLayer {
 public:
  // Without an entry or a default handler no program can be found, so the outcomes below do not
  // depend on what the machine has installed.
  std::vector<hands::DesktopEntry> visible_entries() const override { return {}; }
  std::optional<hands::DesktopEntry> default_handler(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<void, std::string> launch(const hands::DesktopEntry&,
                                          const std::vector<std::string>&) const override {
    return std::unexpected("nothing to launch");
  }
};

// Covers the actions that would normally need installed programs. With the empty desktop they
// still return an outcome, and its flags and summary tell what could not be done.
TEST(DeviceActionsAdapterTest, MessagingAndFoldersReachTheDeviceActions) {
  tavrix::testing::TempDir dir;
  hands::DeviceHandsOptions options;
  options.desktop = std::make_shared<EmptyDesktop>();
  auto actions =
      device_actions_over(std::make_shared<hands::DeviceHands>(dir / "out", std::nullopt, options));

  // The call itself succeeds while the outcome inside has success false. Callers have to check
  // both levels.
  auto mail = actions->read_recent_emails(0);
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_EQ(mail->summary, "Could not read the mail inbox directly (no mail automation on Linux).");
  EXPECT_FALSE(mail->success);

  auto draft = actions->email_draft("a@b.c", "Q3", "Numbers", std::nullopt);
  ASSERT_TRUE(draft) << draft.error();
  ASSERT_EQ(draft->artifacts.size(), 1U);
  // The draft is saved as a file even though nothing can open it.
  EXPECT_TRUE(std::filesystem::exists(draft->artifacts[0]));
  EXPECT_FALSE(draft->verified);  // no mail program to open it

  // Asking to send does not help when the program is missing: the outcome comes back unsuccessful,
  // not as an error.
  auto staged = actions->whatsapp_prepare("Ana", "hi", hands::WhatsAppDispatch::SendWhenAllowed);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_THAT(staged->summary, StartsWith("WhatsApp is not installed"));
  EXPECT_FALSE(staged->success);

  std::filesystem::create_directories(dir / "desk");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // folder is scanned.
  std::ofstream(dir / "desk" / "photo.png") << "png";
  auto preview = actions->organize_directory((dir / "desk").string(), hands::OrganizeMode::Preview);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->files_scanned, 1U);
  EXPECT_TRUE(preview->dry_run);
  // A preview counts the file but must leave it where it was.
  EXPECT_TRUE(std::filesystem::exists(dir / "desk" / "photo.png"));
  // The folder exists under dir, but a relative path is refused before anything is looked up or
  // moved, even in Apply mode.
  EXPECT_EQ(actions->organize_directory("desk", hands::OrganizeMode::Apply).error(),
            "Invalid path or argument: Folder must be an absolute path without '..': desk");
}

// A loopback search endpoint with one result page and two pages (routes of a
// LoopbackHttpServer; the result links back to the server the search reached).
void search_routes(httplib::Server& server) {
  server.Post("/html/", [](const httplib::Request& req, httplib::Response& res) {
    // Builds the link from the Host header, because the routes are set up without knowing the
    // server's port.
    const std::string page = "http://" + req.get_header_value("Host") + "/page";
    res.set_content("<div class=result><a class=result__a href=\"" + page +
                        "\">Oak desk</a><a class=result__snippet>Solid oak</a></div>"
                        "<!-- " +
                        req.body + " -->",
                    "text/html");
  });
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>Oak desk</title></head><body><h1>Desk</h1>"
        "<p>A desk of solid oak for $ 120 with a drawer.</p></body></html>",
        "text/html; charset=utf-8");
  });
  // Gives the error test an address that exists but answers 404.
  server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
}

TEST(WebResearchAdapterTest, SearchesAndFetchesThroughTheEngine) {
  const tavrix::testing::LoopbackHttpServer server(&search_routes);
  web::WebResearchOptions options;
  // Sends the search to the loopback server. The engine adds the /html/ path itself, which is why
  // the bare server address is enough here.
  options.search_endpoint = server.url("");
  auto research = web_research_over(std::make_shared<web::WebResearchEngine>(options));

  auto results = research->search_duckduckgo("oak desk", 5, web::NetworkAccess::Allowed);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 1U);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(results->front(),
            (web::SearchResultItem{"Oak desk", server.url("/page"), "Solid oak"}));
  // A limit of 0 is a valid request with an empty answer, not an error, although the server would
  // return one result.
  EXPECT_TRUE(research->search_duckduckgo("oak desk", 0, web::NetworkAccess::Allowed)->empty());

  auto page = research->fetch_page(server.url("/page"), web::NetworkAccess::Allowed);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->title, "Oak desk");
  EXPECT_EQ(page->url, server.url("/page"));
}

// The port's error type is text, so callers can tell the failures apart only by these prefixes.
TEST(WebResearchAdapterTest, EngineErrorsBecomeTheirDisplayTexts) {
  const tavrix::testing::LoopbackHttpServer server(&search_routes);
  web::WebResearchOptions options;
  options.search_endpoint = server.url("");
  auto research = web_research_over(std::make_shared<web::WebResearchEngine>(options));

  EXPECT_EQ(research->search_duckduckgo("x", 5, web::NetworkAccess::Denied).error(),
            "Network blocked: DOVRA TAVRIX is currently in OFFLINE mode");
  // Just the prefix is compared; the rest of the text is left open.
  EXPECT_THAT(research->fetch_page(server.url("/gone"), web::NetworkAccess::Allowed).error(),
              StartsWith("HTTP error: "));
  EXPECT_THAT(research->fetch_page("no address", web::NetworkAccess::Allowed).error(),
              StartsWith("Invalid URL: "));
}

TEST(CompanionLinkAdapterTest, ReadsTheNodeAndShowsItsSendErrors) {
  auto pair = connect::Ed25519Keypair::generate();
  ASSERT_TRUE(pair);
  // The test keeps its own pointer to the node, so it can compare the port's answers with the
  // node's.
  auto node = std::make_shared<connect::TavrixConnectNode>(std::move(*pair));
  auto link = companion_link_over(node);

  // The description must come through the adapter unchanged. Its local peer id is used below as an
  // id of valid form, which gets past the id check and on to the missing channel.
  EXPECT_EQ(link->describe_peers(), node->describe_peers());
  EXPECT_FALSE(link->describe_peers().node_running);
  // A node never started has no command channel; a bad id is refused before that.
  EXPECT_EQ(
      link->send_direct_payload(link->describe_peers().local_peer_id, "sync_note", "{}").error(),
      "P2P disabled unless OperatingMode is P2P");
  // The form of the id is checked first, so this gives a peer error although the node is not
  // running either.
  EXPECT_EQ(link->send_direct_payload("not an id", "sync_note", "{}").error(),
            "Peer error: Invalid peer ID format");
}

}  // namespace
}  // namespace tavrix::agent
