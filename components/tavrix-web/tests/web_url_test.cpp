#include "web_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavrix::web {
namespace {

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
      // UTS #46 allows symbols and emoji that IDNA 2008 alone refuses; browsers fetch them.
      {"http://☃.net/", "http://xn--n3h.net/"},
      {"http://i❤.ws/", "http://xn--i-7iq.ws/"},
      {"https://💩.la", "https://xn--ls8h.la/"},
      {"http://%E2%98%83.NET/", "http://xn--n3h.net/"},
      // Hyphens anywhere and long names are the browsers' too (no hyphen or length checks).
      {"http://-bücher.example/", "http://xn---bcher-4ya.example/"},
      {"http://ab--c.bücher/", "http://ab--c.xn--bcher-kva/"},
      // A name that comes out as a number is the IPv4 address it stands for.
      {"http://%30/", "http://0.0.0.0/"},
      {"http://\uFF19/", "http://0.0.0.9/"},
      {"http://\uFF11\uFF12\uFF17\u3002\uFF10\uFF0E\uFF10\uFF0E\uFF11:8080/",
       "http://127.0.0.1:8080/"},
      // A name that comes out as a number is the IPv4 address it stands for.
      {"http://%30/", "http://0.0.0.0/"},
      {"http://\uFF19/", "http://0.0.0.9/"},
      {"http://１２７.０.０.１:8080/", "http://127.0.0.1:8080/"},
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
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"http://a\u200Db.example/", "a joiner out of context"},
      // A right-to-left label must not start with a left-to-right letter, nor mix digit kinds.
      {"http://a\u05D0.example/", "right-to-left text that breaks the bidi rule"},
      {"http://\u05D0\u0661\u06F1.example/", "right-to-left text that breaks the bidi rule"},
      {"http://xn--zz.bücher.example/", "a label that is not valid Punycode"},
      {"http://b%FFcher.example/", "a character that is not allowed"},  // not UTF-8
      {"http://\u0301bücher.example/", "a label that starts with a combining mark"},
      // Full-width forms become ASCII that no host may hold ("<", "|").
      {"http://bü\uFF1Ccher.example/", "a character that is not allowed"},
      {"http://bü\uFF5Ccher.example/", "a character that is not allowed"},
      {"http://" + std::string(2000, 'a') + "ü.example/", "a label too long to convert"},
  };
  for (const Case& c : cases) {
    const auto url = parse_web_url(c.input);
    ASSERT_FALSE(url) << c.input << " gave " << url->href;
    EXPECT_EQ(url.error(), std::string("bad international host name: ") + c.error) << c.input;
  }
}

}  // namespace
}  // namespace tavrix::web
