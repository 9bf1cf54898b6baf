/*
 * Checks, with tables of cases, how a URL prefix is split into its parts, which error a malformed
 * prefix gets, and how percent escapes are decoded. Each case names its input through
 * SCOPED_TRACE, so a failure shows which row it belongs to.
 */
#include "http/url_prefix.hpp"

#include <gtest/gtest.h>

#include "http/http_listener.hpp"

namespace lopak::http {
namespace {

// The scheme is lowered and IPv6 brackets are dropped, while `text` keeps the input as given. A
// missing port is empty, and "x" shows that the port is not checked for digits here.
TEST(ParseUrlPrefixTest, TakesApartAcceptedForms) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://*:713/", "http", "*", "713", "/"},
      {"HTTP://*:713/", "http", "*", "713", "/"},
      {"https://example.org/app/", "https", "example.org", "", "/app/"},
      {"http://[::1]:8080/", "http", "::1", "8080", "/"},
      {"http://+:x/", "http", "+", "x", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UrlPrefix prefix = ParseUrlPrefix(c.text);
    EXPECT_EQ(prefix.text, c.text);
    EXPECT_EQ(prefix.scheme, c.scheme);
    EXPECT_EQ(prefix.host, c.host);
    EXPECT_EQ(prefix.port, c.port);
    EXPECT_EQ(prefix.path, c.path);
  }
}

TEST(ParseUrlPrefixTest, RefusesMalformedFormsInOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"*:713/", "Only Uri prefixes starting with 'http://' or 'https://' are supported."},
      {"ftp://x:1/", "Only Uri prefixes starting with 'http://' or 'https://' are supported."},
      {"http://:713/", "Only Uri prefixes with a valid hostname are supported."},
      {"http:///", "Only Uri prefixes with a valid hostname are supported."},
      // The host check comes before the final "/" check.
      {"http://:713", "Only Uri prefixes with a valid hostname are supported."},
      {"http://*:713", "Only Uri prefixes ending in '/' are allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseUrlPrefix(c.text);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ListenerError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// One pass only: "%252e" becomes "%2e" and not ".". Decoded bytes need not be valid UTF-8, as
// "%c0%ae" shows.
TEST(PercentDecodeTest, DecodesEscapesOnceAndKeepsBadOnes) {
  struct Case {
    const char* text;
    // A std::string, because one expected result contains a zero byte that would end a C string.
    std::string decoded;
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},
      {"/%2e%2E", "/.."},
      {"/%252e", "/%2e"},
      {"/100%", "/100%"},
      {"/%zz%4", "/%zz%4"},
      {"/%00x", std::string("/\0x", 3)},
      {"/%c0%ae", "/\xc0\xae"},
      {"/%E4%B8%AD", "/\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecode(c.text), c.decoded);
  }
}

}  // namespace
}  // namespace lopak::http
