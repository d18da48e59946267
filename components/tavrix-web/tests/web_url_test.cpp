#include "web_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavrix::web {
namespace {

using ::testing::StartsWith;

// Hosts beyond ASCII come out in the ASCII form a request needs; the rest of the address is kept.
TEST(WebUrl, InternationalHostsBecomeAscii) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"http://bücher.example/x", "http://xn--bcher-kva.example/x"},
      // Case folding and width mapping come with the conversion; port, user and query stay.
      {"https://BÜCHER.example:8443/a?q=ü", "https://xn--bcher-kva.example:8443/a?q=%C3%BC"},
      {"http://user:pw@Ｂücher.example/", "http://user:pw@xn--bcher-kva.example/"},
      // An ideographic full stop separates labels; percent escapes in the host are decoded first.
      {"http://bücher。example/", "http://xn--bcher-kva.example/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"https://日本.jp", "https://xn--wgv71a.jp/"},
      // Nontransitional processing, as browsers do: ß stays a letter of its own.
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      // ASCII hosts, Punycode ones included, are left as they are.
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/p"},
  };
  for (const Case& c : cases) {
    const auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.input;
  }
}

TEST(WebUrl, InvalidInternationalHostsDoNotParse) {
  for (const char* input : {
           "http://a\u200Db.example/",       // a joiner out of context
           "http://-bücher.example/",        // a label starting with a hyphen
           "http://xn--zz.bücher.example/",  // a label that claims Punycode but is not
           "http://b%FFcher.example/",       // not UTF-8
       }) {
    const auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input << " gave " << url->href;
    EXPECT_THAT(url.error(), StartsWith("bad international host name: ")) << input;
  }
}

}  // namespace
}  // namespace tavrix::web
