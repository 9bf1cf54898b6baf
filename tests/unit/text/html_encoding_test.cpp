/*
 * Checks which characters HtmlEncode turns into entities, which it leaves alone and how it treats
 * bytes that are not valid UTF-8. The input is read as code points, so a multi-byte character
 * becomes a single numbered entity, and broken sequences become U+FFFD.
 */
#include "text/html_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lopak::text {
namespace {

using namespace std::string_literals;

TEST(HtmlEncodeTest, ReplacesOnlyTheTableCharacters) {
  // U+FFFD in UTF-8, the expected output for each broken sequence.
  const std::string r = "\xEF\xBF\xBD";
  // Existing entities are not recognised: "&amp;" has its ampersand replaced again. The truncated
  // F0 9F 98 gives one U+FFFD and leaves the "<" after it to be replaced, while ED A0 80 gives
  // three because A0 may not follow ED.
  const std::pair<std::string, std::string> cases[] = {
      {"/a&b.txt", "/a&amp;b.txt"},
      {"<>&\"'", "&lt;&gt;&amp;&quot;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"\xC2\xA0", "&#160;"},        // U+00A0, first of the numbered range
      {"caf\xC3\xA9", "caf&#233;"},  // U+00E9
      {"\xC3\xBF", "&#255;"},        // U+00FF, last of it
      {"\xC2\x9F", "\xC2\x9F"},      // U+009F, a C1 control, unchanged
      {"\xC4\x80", "\xC4\x80"},      // U+0100
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                          // U+4E2D
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                          // U+FFFF
      {r, r},                                                    // a real U+FFFD
      {"\xF0\x9F\x98\x80", "&#128512;"},                         // U+1F600
      {"\xF0\x90\x80\x80", "&#65536;"},                          // U+10000
      {"\xF4\x8F\xBF\xBF", "&#1114111;"},                        // U+10FFFF
      {"a\tb\nc\r\x01\x7F", "a\tb\nc\r\x01\x7F"},
      {"nul\0"s, "nul\0"s},
      {"\xFF", r},
      {"x\xFFy", "x" + r + "y"},
      {"\xED\xA0\x80", r + r + r},    // an encoded surrogate
      {"\xF0\x9F\x98<", r + "&lt;"},  // a truncated sequence before an entity
      {"a\xC3", "a" + r},
      {"<\xC3\xA9>\xF0\x9F\x98\x80&", "&lt;&#233;&gt;&#128512;&amp;"},
      {"plain ascii text", "plain ascii text"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(HtmlEncode(input), expected);
  }
}

TEST(HtmlEncodeTest, KeepsLongUnchangedStretchesAroundReplacements) {
  const std::string before(5000, 'a');
  const std::string after(3000, 'z');
  // Text on both sides of a replacement must come through whole; the next call covers a long input
  // with nothing to replace.
  EXPECT_EQ(HtmlEncode(before + "&" + after), before + "&amp;" + after);
  EXPECT_EQ(HtmlEncode(before + after), before + after);
}

}  // namespace
}  // namespace lopak::text
