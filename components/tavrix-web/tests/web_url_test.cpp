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

// Hosts that libcurl alone would take as names or reach, read as the URL Standard reads them: a
// name that ends in a number is an IPv4 address in any of its forms or no host at all, and an
// IPv6 address carries no zone identifier.
TEST(WebUrl, HostsThatEndInANumberAreIpv4AddressesOrNone) {
  struct Read {
    const char* input;
    const char* href;
  };
  const Read read[] = {
      {"http://1.2.3.4./x", "http://1.2.3.4/x"},
      {"http://127.0.0.1.:8080/", "http://127.0.0.1:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.0x1./", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      // Not numbers, so names.
      {"http://1.2.3.4a/", "http://1.2.3.4a/"},
      {"http://foo.0xg/", "http://foo.0xg/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
  };
  for (const Read& r : read) {
    const auto url = parse_web_url(r.input);
    ASSERT_TRUE(url) << r.input << ": " << url.error();
    EXPECT_EQ(url->href, r.href) << r.input;
  }
  struct Refused {
    const char* input;
    const char* error;
  };
  constexpr char kNotIpv4[] = "bad IPv4 host: a name that ends in a number is no IPv4 address";
  const Refused refused[] = {
      {"http://256.0.0.1/", kNotIpv4},
      {"http://1.2.3.256/", kNotIpv4},
      {"http://1.2.3.09/", kNotIpv4},
      {"http://4294967296/", kNotIpv4},
      {"http://0x100000000/", kNotIpv4},
      {"http://foo.1/", kNotIpv4},
      {"http://foo.1./", kNotIpv4},
      {"http://FOO.0X10/", kNotIpv4},
      {"http://1.2.3.4.5/", kNotIpv4},
      {"http://1..2/", kNotIpv4},
      {"http://b\u00FCcher.1/", kNotIpv4},
      {"http://[fe80::1%25eth0]/", "bad IPv6 host: a zone identifier is not allowed"},
      {"http://[::1%25lo]:8080/", "bad IPv6 host: a zone identifier is not allowed"},
  };
  for (const Refused& r : refused) {
    const auto url = parse_web_url(r.input);
    ASSERT_FALSE(url) << r.input << " gave " << url->href;
    EXPECT_EQ(url.error(), r.error) << r.input;
  }
}

}  // namespace
}  // namespace tavrix::web
